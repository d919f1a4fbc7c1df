#!/usr/bin/env bash
# Stops the Ceph daemons that rgw_start.sh started in STATE_DIR, by the process ids it recorded, and
# removes STATE_DIR with the cluster's state.
set -uo pipefail
dir="${1:?usage: rgw_stop.sh STATE_DIR}"
[[ -d $dir ]] || exit 0
dir="$(cd "$dir" && pwd)"

# Only a pid whose command line names this folder's config counts, so that a recycled pid is never hit.
ours() { grep -qaF -- "$dir/ceph.conf" "/proc/$1/cmdline" 2>/dev/null; }

# SIGKILL on purpose: the state is thrown away, and a clean osd shutdown would first dump the whole
# memstore image to disk.
for pid in $(cat "$dir"/run/*.pid 2>/dev/null); do if ours "$pid"; then kill -KILL "$pid"; fi; done
for pid in $(cat "$dir"/run/*.pid 2>/dev/null); do while ours "$pid"; do sleep 0.05; done; done
rm -rf "$dir"
