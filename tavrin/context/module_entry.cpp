// The module entry: what each loader notification does. It calls the
// library's own hidden functions, never the exported C names (which a
// program may define for itself; in a build without interprocedural
// optimisation such calls would bind to the program's definitions).
#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/platform/internal/loader.hpp"

namespace tavrin::platform {

bool module_entry(void*, std::uint32_t reason, void*) noexcept {
    switch (loader_reason(reason)) {
        case loader_reason::process_attach:
        case loader_reason::thread_attach:
            break;  // nothing to do (on_process_enter, on_thread_enter)
        case loader_reason::thread_detach:
            detail::thread_end_cleanup();
            break;
        case loader_reason::process_detach:
            detail::thread_end_cleanup();
            detail::free_current_thread_slot();
            break;
        default:
            break;
    }
    return true;
}

}  // namespace tavrin::platform
