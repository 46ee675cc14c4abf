// Uses the library through its chief header only, and catches an error the
// library raised.
#include <cstdio>

#include "tavrin/thread/thread.hpp"

// Built at a level above C++20 to check that the library's flags keep it.
#if defined(TAVRIN_CONSUMER_ABOVE_CXX20) && __cplusplus <= 202002L
#  error "the library's flags lowered the language level"
#endif

int main() {
    try {
        tavrin::raise_error(tavrin::lock_error());
    } catch (tavrin::exception const&) {
        std::printf("consumer: caught the library's error\n");
        return 0;
    }
    return 1;
}
