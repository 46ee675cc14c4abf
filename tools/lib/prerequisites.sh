# Sourced by tools/run-tests and tools/run-tour: makes sure the machine has
# what the builds need. Run as root it installs what is missing (Debian
# packages, never removing one: the 32-bit and 64-bit wine live side by
# side); otherwise it names the packages and fails.

# tavrin_missing_packages <legs> [yes|no]: <legs> is "no" (native only) or
# a list of the cross legs wanted, separated by commas or spaces: win32
# (i686 mingw-w64 and the 32-bit wine), win64 (x86_64 mingw-w64 and
# wine64), aarch64 (the aarch64 cross g++, its libc and qemu-user); "yes"
# means win32, for callers that know one cross build.
tavrin_missing_packages() {
    local legs=${1//,/ } want_tests=${2:-yes} missing=() leg
    [ "$legs" = yes ] && legs=win32
    [ "$legs" = no ] && legs=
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
    # The cross builds compile GoogleTest from the sources Debian ships.
    [ -n "$legs" ] && { [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest); }
    for leg in $legs; do
        case "$leg" in
            win32)
                command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686-posix)
                command -v wine >/dev/null || missing+=(wine)
                dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed' || missing+=(wine32:i386)
                ;;
            win64)
                command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
                command -v wine >/dev/null || missing+=(wine)
                command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
                ;;
            aarch64)
                command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
                [ -f /usr/aarch64-linux-gnu/include/stdio.h ] || missing+=(libc6-dev-arm64-cross)
                command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
                ;;
        esac
    done
    printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++'
}

# tavrin_require_packages <legs> [yes|no]: the cross toolchains and their
# runners of <legs> too (see tavrin_missing_packages), or not ("no"); the
# tests' tools and frameworks too (the default), or not.
tavrin_require_packages() {
    local legs=$1 want_tests=${2:-yes} missing
    missing=$(tavrin_missing_packages "$legs" "$want_tests")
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
    # Nothing already installed may go: a package whose installation would
    # remove another (wine32 and wine64 of mismatched versions, say) stops
    # here rather than taking the other away.
    # shellcheck disable=SC2086
    if apt-get install -s -q --no-install-recommends $missing | grep -q '^Remv '; then
        echo "installing $(echo $missing) would remove packages:" >&2
        # shellcheck disable=SC2086
        apt-get install -s -q --no-install-recommends $missing | grep '^Remv ' >&2
        return 1
    fi
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing >/dev/null
    missing=$(tavrin_missing_packages "$legs" "$want_tests")
    if [ -n "$missing" ]; then
        echo "still missing after installing: $(echo $missing)" >&2
        return 1
    fi
}
