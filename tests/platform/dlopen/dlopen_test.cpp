// Loads, by dlopen, a plugin that links tavrin_thread (which the program
// itself does not link), and runs the plugin.
//
//   dlopen_test static-tls BIG_TLS_LIBRARY PLUGIN
//     The plugin comes after a library with about 1 KiB of initial-exec
//     TLS: it must load beside it, asking for no static TLS of its own.
//   dlopen_test no-free-key PLUGIN
//     Every pthread key is taken when the plugin loads, so the library has
//     none to follow a thread's end: a library thread's exit functions and
//     stored values still run when its callable returns, before its join
//     returns, and a thread the library did not start is refused storage
//     with thread_resource_error, with nothing stored.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace {

void* load(char const* path, char const* what) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) std::fprintf(stderr, "FAILED: loading %s: %s\n", what, dlerror());
    return library;
}

int call(void* plugin, char const* name) {
    auto f = reinterpret_cast<int (*)()>(dlsym(plugin, name));
    if (!f) {
        std::fprintf(stderr, "FAILED: no %s\n", name);
        return -1;
    }
    return f();
}

int beside_static_tls(char const* big_path, char const* plugin_path) {
    void* big = load(big_path, "the library with static TLS");
    if (!big) return 1;
    auto touch = reinterpret_cast<int (*)(int)>(dlsym(big, "big_static_tls_touch"));
    if (!touch || touch(5) != 5) {
        std::fprintf(stderr, "FAILED: the library with static TLS does not work\n");
        return 1;
    }
    void* plugin = load(plugin_path, "the plugin");
    if (!plugin) return 1;
    for (int round = 0; round < 3; ++round) {
        if (call(plugin, "plugin_run") != 0 || call(plugin, "plugin_thread_end") != 0) {
            std::fprintf(stderr, "FAILED: the plugin's thread did not run or end as asked\n");
            return 1;
        }
    }
    std::printf("dlopen beside a library with static TLS: loaded and ran\n");
    return 0;
}

int without_a_free_key(char const* plugin_path) {
    static pthread_key_t taken[PTHREAD_KEYS_MAX];
    int count = 0;
    while (count < PTHREAD_KEYS_MAX && pthread_key_create(&taken[count], nullptr) == 0)
        ++count;
    pthread_key_t spare;
    if (pthread_key_create(&spare, nullptr) == 0) {
        std::fprintf(stderr, "FAILED: a key was still free after %d\n", count);
        return 1;
    }
    void* plugin = load(plugin_path, "the plugin");
    if (!plugin) return 1;
    for (int round = 0; round < 3; ++round) {
        if (call(plugin, "plugin_run") != 0) {
            std::fprintf(stderr, "FAILED: the plugin's thread did not run as asked\n");
            return 1;
        }
        if (call(plugin, "plugin_thread_end") != 0) {
            std::fprintf(stderr,
                         "FAILED: an exit function or a stored value's cleanup had not run at join\n");
            return 1;
        }
        int const plain = call(plugin, "plugin_plain_thread_storage");
        if (plain != 1) {
            std::fprintf(stderr, "FAILED: storage from a plain thread gave %d, not a refusal\n", plain);
            return 1;
        }
    }
    for (int i = 0; i < count; ++i)
        pthread_key_delete(taken[i]);
    std::printf("dlopen with no pthread key free (%d taken): loaded and ran\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "static-tls") == 0) return beside_static_tls(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "no-free-key") == 0) return without_a_free_key(argv[2]);
    std::fprintf(stderr, "usage: dlopen_test static-tls BIG_TLS_LIBRARY PLUGIN | no-free-key PLUGIN\n");
    return 2;
}
