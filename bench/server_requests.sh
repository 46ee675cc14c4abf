#!/usr/bin/env bash
# Counts the wineserver requests of one short wait of each kind (see
# wait_requests.cpp): two runs of each, 50 and 250 waits, each with a fresh
# server under WINEDEBUG=+server (the trace goes to the stderr of the
# process that starts the server, one line per request and one per reply,
# each prefixed with the thread's id); the difference of the waiting
# thread's request lines divided by 200. Needs a mingw-release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/build/wine-prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
exe="$root/build/mingw-release/bin/wait_requests.exe"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
requests() {  # KIND N
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
    local trace tid
    trace=$(mktemp)
    tid=$(WINEDEBUG=+server wine "$exe" "$1" "$2" 2>"$trace" </dev/null | tr -d '\r' | head -1)
    # The waiting thread's requests; its replies contain ") = ".
    grep -E "^$tid: [a-z_]+\(" "$trace" | grep -vc ') = ' || true
    rm -f "$trace"
}
for kind in sleep_for sleep_ptime timed_join cv_wait_for event_wait kernel_sleep thread_wait; do
    few=$(requests "$kind" 50)
    many=$(requests "$kind" 250)
    awk -v k="$kind" -v a="$few" -v b="$many" 'BEGIN { printf "%-12s %5.2f requests per wait\n", k, (b - a) / 200 }'
done
