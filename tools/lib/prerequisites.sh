# Sourced by tools/run-tests and tools/run-tour: makes sure the machine has
# what the builds need. Run as root it installs what is missing (Debian
# packages); otherwise it names the packages and fails.

tavrin_missing_packages() {
    local want_cross=$1 want_tests=${2:-yes} missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    command -v ninja >/dev/null || missing+=(ninja-build)
    if [ "$want_tests" = yes ]; then
        # The test and benchmark frameworks, the formatting check, clang++
        # and python3 for the check of the installed headers, and what
        # the package tests use (pkg-config; dpkg-shlibdeps for the .deb).
        [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
        [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
        command -v clang-format >/dev/null || missing+=(clang-format)
        # A user's build with clang++ (tests/consumer/warnings.cmake).
        command -v clang++ >/dev/null || missing+=(clang)
        command -v python3 >/dev/null || missing+=(python3)
        command -v pkg-config >/dev/null || missing+=(pkgconf)
        command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
        command -v spin >/dev/null || missing+=(spin)
    fi
    if [ "$want_cross" = yes ]; then
        [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
        command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686)
        command -v wine >/dev/null || missing+=(wine)
        dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed' || missing+=(wine32:i386)
    fi
    printf '%s\n' "${missing[@]}"
}

# tavrin_require_packages yes|no [yes|no]: the cross toolchain and wine
# too, or not; the tests' tools and frameworks too (the default), or not.
tavrin_require_packages() {
    local want_cross=$1 want_tests=${2:-yes} missing
    missing=$(tavrin_missing_packages "$want_cross" "$want_tests")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "tavrin_thread needs these Debian packages, which are missing:" >&2
        echo "  $(echo $missing)" >&2
        if echo "$missing" | grep -q ':i386'; then
            echo "wine32:i386 needs the i386 architecture: dpkg --add-architecture i386 && apt-get update" >&2
        fi
        echo "Install them (as root: apt-get install $(echo $missing)), or run this command as root." >&2
        return 1
    fi
    echo "== installing: $(echo $missing)"
    if echo "$missing" | grep -q ':i386' && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing >/dev/null
    missing=$(tavrin_missing_packages "$want_cross" "$want_tests")
    if [ -n "$missing" ]; then
        echo "still missing after installing: $(echo $missing)" >&2
        return 1
    fi
}
