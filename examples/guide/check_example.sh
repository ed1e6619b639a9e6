#!/usr/bin/env bash
# Runs one of the integration examples against the built watchdog, the way
# the guide describes: start it, see it beat, ask for a restart, stop it;
# once with its control file in $XDG_RUNTIME_DIR and once in the private
# directory it makes without one. First, it must refuse a directory for its
# control file that is not private. The program and its watchdog run under
# names of their own, so nothing else on the machine is touched; whatever
# this started is ended by pid.
#
# Usage: check_example.sh <wdog binary> <example program> [<interpreter>]
# With an interpreter, the first instance is started through it (python3
# <program>), and only the relaunches by the program's path.
set -euo pipefail

wdog_binary=$1
example=$2
interpreter=${3:-}

work=$(mktemp -d)
tag=$(printf '%x%02x' $$ $((RANDOM % 256)))
name="gx$tag"            # at most 15 bytes, as the kernel keeps them
# The program starts its watchdog under a name of its own, a link it makes;
# the kernel keeps 15 bytes of it.
watchdog_link_name="wdog-$name"
watchdog_name=${watchdog_link_name:0:15}
ln -s "$example" "$work/$name"
lock="/dev/shm/$watchdog_link_name$(id -un)"
uid=$(id -u)
# How an instance is started here: by its path, or through the interpreter.
run=("$work/$name")
[ -z "$interpreter" ] || run=("$interpreter" "$work/$name")
export WDOG=$wdog_binary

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

# The run under way: its control file, the program's pid and its watchdog's.
control=
program=
watchdog=

one_named() {
    local pids
    pids=$(pids_named "$1")
    [ -n "$pids" ] && [ "$(wc -w <<<"$pids")" -eq 1 ]
}
# relaunched <old pid>: one live process of the name, not the old one, is
# taken as the program. A shell's child bears its name until it executes.
relaunched() {
    local pid
    pid=$(pids_named "$name")
    [ -n "$pid" ] && [ "$(wc -w <<<"$pid")" -eq 1 ] && [ "$pid" != "$1" ] && alive "$pid" &&
        program=$pid
}
gone() {
    ! alive "$1"
}
none_named() {
    [ -z "$(pids_named "$name")$(pids_named "$watchdog_name")" ]
}
beat_since() {
    [ "$(stat -c %y "$control" 2>/dev/null)" != "$1" ]
}

# start <the control file the program should use>: the program starts its
# watchdog and beats its control file.
start() {
    control=$1
    local stamp
    "${run[@]}" &
    program=$!
    wait_for 10 one_named "$watchdog_name" || fail "no watchdog started"
    watchdog=$(pids_named "$watchdog_name")
    wait_for 5 test -e "$control" || fail "no control file $control"
    stamp=$(stat -c %y "$control")
    wait_for 5 beat_since "$stamp" || fail "no heartbeat"
    [ -e "$lock" ] || fail "no lock file $lock"
    [ "$(readlink -f "$(dirname "$control")/$watchdog_link_name")" = "$(readlink -f "$wdog_binary")" ] ||
        fail "no link $watchdog_link_name to the watchdog beside the control file"
    alive "$program" || fail "the program ended by itself"
}

# The program asks for a restart and leaves; the watchdog relaunches it at once.
restart() {
    local first=$program parent stamp
    kill -USR1 "$first"
    wait "$first" || fail "the program did not leave cleanly"
    wait_for 10 relaunched "$first" || fail "not relaunched"
    parent=$(sed 's/.*) //' "/proc/$program/stat" | cut -d' ' -f2)
    [ "$parent" = "$watchdog" ] || fail "relaunched by $parent, not by the watchdog $watchdog"
    # The relaunched program's own watchdog found the lock taken and ended.
    wait_for 5 one_named "$watchdog_name" || fail "more than one watchdog"
    [ "$(pids_named "$watchdog_name")" = "$watchdog" ] || fail "the watchdog changed"
    stamp=$(stat -c %y "$control")
    wait_for 5 beat_since "$stamp" || fail "no heartbeat after the restart"
}

# The program tells the watchdog to die and leaves; both are gone, and so is
# the lock file.
stop() {
    kill -TERM "$program"
    wait_for 10 gone "$program" || fail "the program did not stop"
    wait_for 10 gone "$watchdog" || fail "the watchdog did not stop"
    [ ! -e "$lock" ] || fail "the lock file was left behind"
    [ ! -s "$control" ] || fail "the control file still holds: $(cat "$control")"
    # A next run knows its processes by these names, and a process that has
    # ended stays in the table until it is reaped: an orphan by init, which
    # may take its time.
    wait_for 10 none_named || fail "processes of the names are left in the table"
}

# refuses <case> <command...>: the program must end at once with status 1,
# having started no watchdog.
refuses() {
    local case=$1 status=0
    shift
    timeout 10 "$@" || status=$?
    [ "$status" -eq 1 ] || fail "$case: ended with status $status, not refused"
    [ -z "$(pids_named "$watchdog_name")" ] || fail "$case: a watchdog was started"
}

# Without $XDG_RUNTIME_DIR the fallback under $TMPDIR must be a directory of
# ours that nobody else can enter; someone else may have made it first.
unsafe=$work/unsafe
mkdir -m 700 "$unsafe" "$unsafe/elsewhere"
ln -s elsewhere "$unsafe/wdog-$uid"
refuses "a symbolic link" env -u XDG_RUNTIME_DIR TMPDIR="$unsafe" "${run[@]}"
[ -z "$(ls -A "$unsafe/elsewhere")" ] || fail "a control file was made through the symbolic link"
rm "$unsafe/wdog-$uid"
mkdir -m 755 "$unsafe/wdog-$uid"
refuses "a directory open to others" env -u XDG_RUNTIME_DIR TMPDIR="$unsafe" "${run[@]}"
if [ "$uid" -eq 0 ]; then
    chmod 700 "$unsafe/wdog-$uid"
    chown 65534 "$unsafe/wdog-$uid"
    refuses "someone else's directory" env -u XDG_RUNTIME_DIR TMPDIR="$unsafe" "${run[@]}"
fi
# Started through the shell, a shell script bears the shell's name.
if [ "${example##*.}" = sh ]; then
    refuses "started as 'sh <script>'" sh "$work/$name"
fi

# The whole round with the control file in $XDG_RUNTIME_DIR.
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
start "$work/run/$name.control"
restart
stop

# Without it, in the private directory the program makes.
unset XDG_RUNTIME_DIR
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
start "$TMPDIR/wdog-$uid/$name.control"
[ "$(stat -c %a "$TMPDIR/wdog-$uid")" = 700 ] || fail "the private directory is open to others"
stop

echo "PASS: $(basename "$example") refused unsafe directories; started, beat, restarted and stopped under wdog"
