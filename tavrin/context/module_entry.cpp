#include "tavrin/context/notifications.hpp"
#include "tavrin/platform/internal/loader.hpp"

namespace tavrin::platform {

bool module_entry(void*, std::uint32_t reason, void*) noexcept {
    switch (loader_reason(reason)) {
        case loader_reason::process_attach:
            on_process_enter();
            on_thread_enter();
            break;
        case loader_reason::thread_attach:
            on_thread_enter();
            break;
        case loader_reason::thread_detach:
            on_thread_exit();
            break;
        case loader_reason::process_detach:
            on_thread_exit();
            on_process_exit();
            break;
        default:
            break;
    }
    return true;
}

}  // namespace tavrin::platform
