# Sourced by tools/run-tests, tools/test-packages and tools/bench: the wine
# prefixes of a work tree, one per width, each made once:
#
#   build/wine-prefix     32-bit (WINEARCH=win32, about 600 MB, 10-17 s):
#                         the i686 build's programs
#   build/wine-prefix64   64-bit (WINEARCH=win64, about 1.3 GB, 20-25 s):
#                         the x86_64 build's programs
#
# tools/wine-run picks the one of the program's width. A 64-bit prefix runs
# 32-bit programs too (WoW64), but under wine 8 here one start in some 160
# of a 32-bit program there failed to reach wineserver ("wine client
# error:0: recvmsg: Connection reset by peer"), which never happened in a
# 32-bit prefix: so each width has its own.

# tavrin_wine_prefixes <root>: exports WINEPREFIX (the 32-bit prefix),
# TAVRIN_WINEPREFIX64 (the 64-bit one) and the quiet environment, and makes
# either prefix that is missing or not of its width.
tavrin_wine_prefixes() {
    export WINEPREFIX="$1/build/wine-prefix" TAVRIN_WINEPREFIX64="$1/build/wine-prefix64"
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset WINEARCH
    tavrin_make_wine_prefix "$WINEPREFIX" win32
    tavrin_make_wine_prefix "$TAVRIN_WINEPREFIX64" win64
}

# tavrin_make_wine_prefix <folder> win32|win64
tavrin_make_wine_prefix() {
    local prefix=$1 arch=$2
    if [ -f "$prefix/system.reg" ] && ! grep -qx "#arch=$arch" "$prefix/system.reg"; then
        echo "== the wine prefix $prefix is not a $arch one: making it again"
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        rm -rf "$prefix"
    fi
    if [ ! -f "$prefix/system.reg" ]; then
        echo "== making the wine prefix $prefix ($arch)"
        mkdir -p "$prefix"
        WINEPREFIX=$prefix WINEARCH=$arch wineboot -i >/dev/null 2>&1 </dev/null
        WINEPREFIX=$prefix wineserver -w
    fi
}

# tavrin_stop_wineservers: ends the wineserver of each prefix (and with it
# every wine process of the run), so that nothing outlives the command.
tavrin_stop_wineservers() {
    local prefix
    for prefix in "${WINEPREFIX:-}" "${TAVRIN_WINEPREFIX64:-}"; do
        [ -n "$prefix" ] && { WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; }
    done
    return 0
}

# tavrin_wait_wineservers: waits until each prefix's wineserver has ended.
tavrin_wait_wineservers() {
    local prefix
    for prefix in "${WINEPREFIX:-}" "${TAVRIN_WINEPREFIX64:-}"; do
        [ -n "$prefix" ] && { WINEPREFIX=$prefix wineserver -w || true; }
    done
    return 0
}
