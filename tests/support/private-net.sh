#!/bin/sh
# Runs a test command in a network namespace of its own with only loopback,
# up: the ports a boot chooses are then free of every other program on the
# machine, and nothing the tests open is reachable from outside. Where the
# machine allows no such namespace (no unprivileged user namespaces, no ip),
# the command runs as it is.
# unshare and ip are this harness's tools, not the test's: they are looked
# for where Linux keeps them even when the test's own search path is narrowed
# to a Mac's commands; the test gets its search path back.
test_path=$PATH
PATH="$PATH:/usr/bin:/bin:/usr/sbin:/sbin"
if [ -z "${QUILLORA_PRIVATE_NET:-}" ] && unshare -rn sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && PATH=$1 && shift && QUILLORA_PRIVATE_NET=1 exec "$@"' sh "$test_path" "$@"
fi
PATH=$test_path
exec "$@"
