#!/usr/bin/env bash
# Counts the wineserver requests of one short wait of each kind, and of
# one round trip of each ping-pong (see wait_requests.cpp): two runs of
# each, 50 and 250 waits or round trips, each with a fresh
# server under WINEDEBUG=+server (the trace goes to the stderr of the
# process that starts the server, one line per request and one per reply,
# each prefixed with the thread's id); the difference of the request lines
# of the waiting thread (of both threads, for a round trip) divided by 200.
# Needs a mingw-release build; TAVRIN_REQUESTS_BIN names another folder
# with the same executables (an earlier build, for a comparison).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/build/wine-prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
exe="${TAVRIN_REQUESTS_BIN:-$root/build/mingw-release/bin}/wait_requests.exe"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
requests() {  # KIND N
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
    local trace tids
    trace=$(mktemp)
    # One id, or two for a round trip: an alternation of them.
    tids=$(WINEDEBUG=+server wine "$exe" "$1" "$2" 2>"$trace" </dev/null | tr -d '\r' | head -1 | tr ' ' '|')
    # The measured threads' requests; their replies contain ") = ".
    grep -E "^($tids): [a-z_]+\(" "$trace" | grep -vc ') = ' || true
    rm -f "$trace"
}
kinds=(sleep_for sleep_ptime timed_join cv_wait_for event_wait kernel_sleep thread_wait
       interrupt_wake interrupt_cv_wake event_wake)
[ $# -gt 0 ] && kinds=("$@")
for kind in "${kinds[@]}"; do
    few=$(requests "$kind" 50)
    many=$(requests "$kind" 250)
    awk -v k="$kind" -v a="$few" -v b="$many" 'BEGIN { printf "%-17s %5.2f requests per wait or round trip\n", k, (b - a) / 200 }'
done
