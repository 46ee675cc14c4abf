// A library with 1 KiB of initial-exec TLS, as some libraries have: loaded
// by dlopen, it takes most of what glibc keeps spare of the static TLS
// block.
extern "C" {
__attribute__((visibility("default"))) int big_static_tls_touch(int i);
__attribute__((visibility("default"),
               tls_model("initial-exec"))) thread_local char big_static_tls_block[1024];
}

int big_static_tls_touch(int i) {
    big_static_tls_block[unsigned(i) % sizeof big_static_tls_block] = char(i);
    int sum = 0;
    for (char c : big_static_tls_block)
        sum += c;
    return sum;
}
