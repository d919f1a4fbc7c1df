#!/usr/bin/env bash
# Stops the server that sshd_start.sh started in STATE_DIR, by the process id it recorded.
set -uo pipefail
state="${1:?usage: sshd_stop.sh STATE_DIR}"
if [ -f "$state/sshd.pid" ]; then
  pid="$(cat "$state/sshd.pid")"
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -f "$state/sshd.pid"
fi
if [ -f "$state/users" ]; then
  while read -r user; do userdel "$user" 2>/dev/null; done < "$state/users"
  rm -f "$state/users"
fi
