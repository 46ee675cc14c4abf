// Uses the library through its chief header only, and catches an error the
// library raised.
#include <cstdio>

#include "tavrin/thread/thread.hpp"

int main() {
    try {
        tavrin::raise_error(tavrin::lock_error());
    } catch (tavrin::exception const&) {
        std::printf("consumer: caught the library's error\n");
        return 0;
    }
    return 1;
}
