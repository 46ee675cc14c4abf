// Loads, by dlopen, a library with about 1 KiB of initial-exec TLS and then
// a plugin that links tavrin_thread (which the program itself does not
// link), and runs the plugin. The library must load beside the other one:
// it asks for no static TLS of its own.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dlopen_test BIG_TLS_LIBRARY PLUGIN\n");
        return 2;
    }
    void* big = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!big) {
        std::fprintf(stderr, "FAILED: loading the library with static TLS: %s\n", dlerror());
        return 1;
    }
    auto touch = reinterpret_cast<int (*)(int)>(dlsym(big, "big_static_tls_touch"));
    if (!touch || touch(5) != 5) {
        std::fprintf(stderr, "FAILED: the library with static TLS does not work\n");
        return 1;
    }
    void* plugin = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "FAILED: loading the plugin: %s\n", dlerror());
        return 1;
    }
    auto run = reinterpret_cast<int (*)()>(dlsym(plugin, "plugin_run"));
    if (!run) {
        std::fprintf(stderr, "FAILED: no plugin_run\n");
        return 1;
    }
    for (int round = 0; round < 3; ++round) {
        if (run() != 0) {
            std::fprintf(stderr, "FAILED: the plugin's thread did not run as asked\n");
            return 1;
        }
    }
    std::printf("dlopen beside a library with static TLS: loaded and ran\n");
    return 0;
}
