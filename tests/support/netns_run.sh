#!/bin/sh
# Runs a command inside a fresh network namespace of its own, so that tests can use LAN addresses,
# ports 80 and 443 and multicast without touching the machine's network:
#   lo up with multicast, and a veth pair mxa (192.168.50.1/24) <-> mxb (192.168.50.2/24, plus
#   more addresses from MOLARIX_NETNS_EXTRA, e.g. "192.168.50.77 10.20.0.5"), both ends inside
#   the namespace, with the multicast group routed through mxa.
# The namespace has no name and dies with the command, so parallel tests never meet.
# Usage: netns_run.sh <command> [args...]   (needs root or CAP_SYS_ADMIN + CAP_NET_ADMIN)
set -eu
if [ "${MOLARIX_IN_NETNS:-}" != "1" ]; then
    MOLARIX_IN_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip link add mxa type veth peer name mxb
ip addr add 192.168.50.1/24 dev mxa
ip addr add 192.168.50.2/24 dev mxb
for extra in ${MOLARIX_NETNS_EXTRA:-}; do
    ip addr add "$extra/32" dev mxb
done
ip link set mxa multicast on up
ip link set mxb multicast on up
ip route add 224.0.0.0/4 dev mxa
exec "$@"
