# Sourced by tools/run-tests, tools/test-packages and tools/bench: the one
# wine prefix of a run, build/wine-prefix of the work tree, a 64-bit prefix
# (WINEARCH=win64), which runs the programs of both Windows builds: the
# 64-bit ones with wine64, the 32-bit ones through its WoW64 side (wine32).
# Made once (10-25 s, about 1.3 GB); a 32-bit prefix left there by an
# older run cannot run 64-bit programs and is made again.

# tavrin_wine_prefix <root>: exports WINEPREFIX and the quiet environment,
# and makes the prefix if it is missing or not a 64-bit one.
tavrin_wine_prefix() {
    export WINEPREFIX="$1/build/wine-prefix"
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset WINEARCH
    if [ -f "$WINEPREFIX/system.reg" ] && ! grep -qx '#arch=win64' "$WINEPREFIX/system.reg"; then
        echo "== the wine prefix is a 32-bit one: making a 64-bit one in its place"
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "== making the wine prefix (64-bit, runs 32-bit programs too)"
        mkdir -p "$WINEPREFIX"
        WINEARCH=win64 wineboot -i >/dev/null 2>&1 </dev/null
        wineserver -w
    fi
}
