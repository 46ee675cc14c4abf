#include "tavrin/context/notifications.hpp"

#include "tavrin/context/internal/current_thread.hpp"

// The exported names are for the loader contract only: the library's own
// module entry calls the hidden functions behind them, so a program that
// defines functions of the same names never takes their place.
extern "C" {

void on_process_enter() {}

void on_thread_enter() {}

void on_process_exit() { tavrin::detail::free_current_thread_slot(); }

void on_thread_exit() { tavrin::detail::thread_end_cleanup(); }
}
