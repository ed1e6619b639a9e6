#!/usr/bin/env bash
# Runs one of the user guide's examples against the built watchdog, the way
# the guide describes: start it, see it beat, ask for a restart, stop it.
# Both run under names of their own, so nothing else on the machine is
# touched; whatever this started is ended by pid.
#
# Usage: check_example.sh <wdog binary> <example program>
set -euo pipefail

wdog_binary=$1
example=$2

work=$(mktemp -d)
tag=$(printf '%x%02x' $$ $((RANDOM % 256)))
name="gx$tag"            # at most 15 bytes, as the kernel keeps them
watchdog_name="gw$tag"
ln -s "$wdog_binary" "$work/$watchdog_name"
ln -s "$example" "$work/$name"
control="$work/$name.control"
lock="/dev/shm/$watchdog_name$(id -un)"
export TMPDIR=$work WDOG=$work/$watchdog_name

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

pids_named() {
    "$wdog_binary" ps | awk -F'\t' -v name="$1" '$2 == name { print $1 }'
}

# A zombie still has its /proc entry; it counts as gone.
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# wait_for <seconds> <command...>: polls every 0.1 s.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

cleanup() {
    local pid
    for pid in $(pids_named "$name") $(pids_named "$watchdog_name"); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    # Only a watchdog killed above leaves its lock file behind.
    rm -f "$lock"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

one_named() {
    local pids
    pids=$(pids_named "$1")
    [ -n "$pids" ] && [ "$(wc -w <<<"$pids")" -eq 1 ]
}
other_than() {
    local pid
    pid=$(pids_named "$name")
    [ -n "$pid" ] && [ "$pid" != "$1" ] && alive "$pid"
}
gone() {
    ! alive "$1"
}
beat_since() {
    [ "$(stat -c %y "$control" 2>/dev/null)" != "$1" ]
}

# Start: the program starts its watchdog and beats its control file.
"$work/$name" &
first=$!
wait_for 10 one_named "$watchdog_name" || fail "no watchdog started"
watchdog=$(pids_named "$watchdog_name")
wait_for 5 test -e "$control" || fail "no control file"
stamp=$(stat -c %y "$control")
wait_for 5 beat_since "$stamp" || fail "no heartbeat"
[ -e "$lock" ] || fail "no lock file $lock"
alive "$first" || fail "the program ended by itself"

# Restart: the program asks and leaves; the watchdog relaunches it at once.
kill -USR1 "$first"
wait "$first" || fail "the program did not leave cleanly"
wait_for 10 other_than "$first" || fail "not relaunched"
second=$(pids_named "$name")
parent=$(sed 's/.*) //' "/proc/$second/stat" | cut -d' ' -f2)
[ "$parent" = "$watchdog" ] || fail "relaunched by $parent, not by the watchdog $watchdog"
# The relaunched program's own watchdog found the lock taken and ended.
wait_for 5 one_named "$watchdog_name" || fail "more than one watchdog"
[ "$(pids_named "$watchdog_name")" = "$watchdog" ] || fail "the watchdog changed"
stamp=$(stat -c %y "$control")
wait_for 5 beat_since "$stamp" || fail "no heartbeat after the restart"

# Stop: the program tells the watchdog to die and leaves; both are gone,
# and so is the lock file.
kill -TERM "$second"
wait_for 10 gone "$second" || fail "the program did not stop"
wait_for 10 gone "$watchdog" || fail "the watchdog did not stop"
[ ! -e "$lock" ] || fail "the lock file was left behind"
[ ! -s "$control" ] || fail "the control file still holds: $(cat "$control")"
echo "PASS: $(basename "$example") started, beat, restarted and stopped under wdog"
