#!/bin/sh
# A shell program that keeps itself running under wdog, like integrate.cpp:
# every start of it starts a watchdog (which ends at once while another one
# supervises), then it beats its control file once a second. SIGUSR1 asks
# for a restart; SIGTERM stops it and its watchdog for good.
#
# It is relaunched by its path, without arguments: the control file is
# <private directory>/<name>.control, and the watchdog is looked up through
# PATH, or taken from $WDOG when that is set. One watchdog runs per user and
# executable name, so it runs under a name of this program's own:
# wdog-<name>, a symbolic link to it made beside the control file.

# Started by its path, the script bears its file's name (at most 15 bytes of
# it). Started as `sh integrate.sh`, it would bear the shell's, like every
# shell of the user, and a restart would kill them all.
if [ "$(cat /proc/$$/comm)" != "$(basename "$0" | cut -b 1-15)" ]; then
    echo "$0: start me by my path, not through an interpreter" >&2
    exit 1
fi
# The name as `wdog ps` shows it: the kernel's, up to the first blank.
read -r name rest < /proc/$$/comm

# $XDG_RUNTIME_DIR, or else a directory of our own under ${TMPDIR:-/tmp}. In
# a directory that others can write to, another user could have put the
# control file there first: a symbolic link to a file of ours, which the
# watchdog would empty, or a file of theirs, to write commands into.
dir=${XDG_RUNTIME_DIR:-}
if [ -z "$dir" ]; then
    dir="${TMPDIR:-/tmp}/wdog-$(id -u)"
    # It may be there already: checked either way. stat does not follow a
    # symbolic link, so a link fails the check.
    mkdir -m 700 "$dir" 2>/dev/null
    if [ "$(stat -c %F:%u:%a "$dir" 2>/dev/null)" != "directory:$(id -u):700" ]; then
        echo "$0: $dir is not a private directory of ours" >&2
        exit 1
    fi
fi
control="$dir/$name.control"
touch "$control"

# Under the plain name "wdog" the watchdog of another program of the user
# would hold the lock, and ours would end at once. The link is made beside
# it and renamed over it: a start beside ours sees the old one or the new.
wdog=$(command -v "${WDOG:-wdog}") || { echo "$0: no wdog in PATH" >&2; exit 1; }
case $wdog in /*) ;; *) wdog=$PWD/$wdog ;; esac
link="$dir/wdog-$name"
if [ "$(readlink "$link")" != "$wdog" ]; then
    ln -s "$wdog" "$link.$$" && mv -fT "$link.$$" "$link"
fi
# $0 is the path this instance was started by; the watchdog starts the next
# instance the same way.
"$link" "$0" "$control" "$name" &

trap 'echo restart > "$control"; exit 0' USR1
trap 'echo die > "$control"; exit 0' TERM
while :; do
    touch "$control"
    sleep 1
done
