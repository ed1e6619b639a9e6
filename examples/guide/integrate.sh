#!/bin/sh
# A shell program that keeps itself running under wdog, like integrate.cpp:
# every start of it starts a watchdog (which ends at once while another one
# supervises), then it beats its control file once a second. SIGUSR1 asks
# for a restart; SIGTERM stops it and its watchdog for good.
#
# It is relaunched without arguments: the control file is
# ${TMPDIR:-/tmp}/<name>.control, and the watchdog is looked up through PATH,
# or taken from $WDOG when that is set.

# The name as `wdog ps` shows it: the kernel's, up to the first blank.
read -r name rest < /proc/$$/comm
control="${TMPDIR:-/tmp}/$name.control"
touch "$control"

# $0 is the path this instance was started by; the watchdog starts the next
# instance the same way.
"${WDOG:-wdog}" "$0" "$control" "$name" &

trap 'echo restart > "$control"; exit 0' USR1
trap 'echo die > "$control"; exit 0' TERM
while :; do
    touch "$control"
    sleep 1
done
