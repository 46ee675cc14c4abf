#include "tavrin/context/notifications.hpp"

extern "C" {

void on_process_enter() {}
void on_thread_enter() {}
void on_process_exit() {}
void on_thread_exit() {}

}
