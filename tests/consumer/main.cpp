// Uses the library through its chief header only, and catches an error
// raised through the library's raise_error as its own class and as the
// wrapping every error of the library carries (type information that
// crosses the library's boundary).
#include <cstdio>

#include "tavrin/thread/thread.hpp"

// Built at a level above C++20 to check that the library's flags keep it.
#if defined(TAVRIN_CONSUMER_ABOVE_CXX20) && __cplusplus <= 202002L
#  error "the library's flags lowered the language level"
#endif

int main() {
    try {
        tavrin::raise_error(tavrin::lock_error());
    } catch (tavrin::lock_error const& e) {
        if (dynamic_cast<tavrin::exception const*>(&e) == nullptr) {
            std::printf("consumer: a tavrin::lock_error arrived without its tavrin::exception wrapping\n");
            return 1;
        }
        std::printf(
            "consumer: the library's error reached the caller as tavrin::lock_error and "
            "tavrin::exception (checked)\n");
        return 0;
    } catch (...) {
        std::printf("consumer: a tavrin::lock_error arrived as another type\n");
    }
    return 1;
}
