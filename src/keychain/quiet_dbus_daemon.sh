#!/usr/bin/env bash
# The session bus daemon of with_keyring.sh. Run as root where the descriptor limit cannot be
# raised, the daemon says so on every start; that line is harmless and is not passed on. The
# filter closes the descriptors the daemon reports its address on, so that the reader of the
# address sees it end.
exec dbus-daemon "$@" 2> >(
  for fd in 3 4 5 6 7 8 9; do eval "exec $fd>&-"; done
  exec grep -v --line-buffered 'Failed to set fd limit' >&2
)
