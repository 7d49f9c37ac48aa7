#!/bin/sh
# Runs a test command in a network namespace of its own with only loopback,
# up: the ports a boot chooses are then free of every other program on the
# machine, and nothing the tests open is reachable from outside. Where the
# machine allows no such namespace (no unprivileged user namespaces, no ip),
# the command runs as it is.
if [ -z "${QUILLORA_PRIVATE_NET:-}" ] &&
   unshare -rn sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up' 2>/dev/null; then
  exec unshare -rn sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && QUILLORA_PRIVATE_NET=1 exec "$@"' sh "$@"
fi
exec "$@"
