# shellcheck shell=bash
# Three hosts in a row, each in a network namespace of its own, for the demonstration and the
# end-to-end benchmarks (sourced, not run):
#
#   client CLIENT_IP ── EXIT_IP exit EXIT_OUT_IP ── SERVER_IP server        (all /24)
#
# The client and the server route everything through the exit host, which forwards, so traffic
# that is not tunnelled still reaches the server directly. Links are created straight inside the
# namespaces: the machine's own network gets nothing, not even for a moment.
#
#   chain_up CLIENT_NS EXIT_NS SERVER_NS LINK_PREFIX CLIENT_IP EXIT_IP EXIT_OUT_IP SERVER_IP
#   chain_down CLIENT_NS EXIT_NS SERVER_NS          (also fine when some do not exist)
#
# LINK_PREFIX names the four veth ends (PREFIX-c0, -e0, -e1, -s0); at most 9 characters.

chain_up() {
  local c="$1" x="$2" s="$3" l="$4" cip="$5" xip="$6" xout="$7" sip="$8" ns
  for ns in "$c" "$x" "$s"; do
    ip netns del "$ns" 2>/dev/null || true
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip link add "$l-c0" netns "$c" type veth peer name "$l-e0" netns "$x"
  ip link add "$l-e1" netns "$x" type veth peer name "$l-s0" netns "$s"
  ip -n "$c" addr add "$cip/24" dev "$l-c0"
  ip -n "$x" addr add "$xip/24" dev "$l-e0"
  ip -n "$x" addr add "$xout/24" dev "$l-e1"
  ip -n "$s" addr add "$sip/24" dev "$l-s0"
  ip -n "$c" link set "$l-c0" up
  ip -n "$x" link set "$l-e0" up
  ip -n "$x" link set "$l-e1" up
  ip -n "$s" link set "$l-s0" up
  ip -n "$c" route add default via "$xip"
  ip -n "$s" route add default via "$xout"
  ip netns exec "$x" sysctl -qw net.ipv4.ip_forward=1
}

# Deleting a namespace takes its links, addresses, routes and firewall rules with it.
chain_down() {
  local ns
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
}
