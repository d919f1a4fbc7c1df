#!/usr/bin/env bash
# Starts an S3 server on loopback: Ceph's radosgw over a one-mon, one-osd cluster that lives entirely
# under STATE_DIR and in RAM (memstore), with a user whose keys radosgw-admin makes for this run alone.
# Writes STATE_DIR/s3.env (QM_S3_ENDPOINT, QM_S3_ACCESS_KEY, QM_S3_SECRET); stop it with
# rgw_stop.sh STATE_DIR. The tests and the benchmark share it.
# Env: RGW_PORT, MON_PORT (free loopback ports when unset), RGW_MEM_GB (4: the memstore's size; only
# what is stored takes RAM).
# Needs ceph-mon, ceph-osd, radosgw and curl from Debian (scripts/setup installs them).
set -euo pipefail
dir="${1:?usage: rgw_start.sh STATE_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"

for tool in monmaptool ceph-mon ceph-osd ceph radosgw radosgw-admin curl python3 setsid; do
  command -v "$tool" >/dev/null || { echo "rgw_start: $tool missing (scripts/setup installs it)" >&2; exit 1; }
done
if [[ -e $dir ]] && [[ -n $(ls -A "$dir") ]]; then echo "rgw_start: $dir is not empty; stop it first" >&2; exit 1; fi

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rgw_port=${RGW_PORT:-$(free_port)}
mon_port=${MON_PORT:-$(free_port)}
# A daemon that cannot bind exits only after our readiness checks may have reached whoever holds its
# port, and we would then be configuring someone else's cluster.
for port in "$mon_port" "$rgw_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "rgw_start: port $port is in use" >&2; exit 1; fi
done

mkdir -p "$dir"/{run,log,mon,osd,rgw,crash}
dir="$(cd "$dir" && pwd)"
# If anything below fails, say why and leave no half cluster running.
failed() {
  local log
  for log in "$dir"/log/*; do [[ -s $log ]] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }; done
  "$here/rgw_stop.sh" "$dir"
}
trap failed EXIT
fail() { echo "rgw_start: $*" >&2; exit 1; }
ours() { grep -qaF -- "$dir/ceph.conf" "/proc/$1/cmdline" 2>/dev/null; }

# Runs a daemon in the foreground of a background job so that its pid is known for sure; its output
# goes to a file so that a caller reading our standard output through $(...) is not held open.
spawn() {
  local name=$1; shift
  setsid "$@" -c "$dir/ceph.conf" -f </dev/null >>"$dir/log/$name.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/run/$name.pid"
  # Until its exec the child still shows our own command line, which ours() would not accept.
  while ! ours "$pid" && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
}

# Polls until a command succeeds, bounded so that a broken start fails instead of hanging; a daemon
# that exits meanwhile fails it at once.
wait_for() {
  local what=$1 deadline=$((SECONDS + 120)) f ok=; shift
  while :; do
    "$@" >/dev/null 2>&1 && ok=1
    for f in "$dir"/run/*.pid; do ours "$(<"$f")" || fail "$(basename "$f" .pid) exited while waiting for $what"; done
    [[ $ok ]] && return 0
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.1
  done
}

fsid=$(cat /proc/sys/kernel/random/uuid)
# Every path is pinned under STATE_DIR; the package defaults point into /var and /etc.
# No cephx between the daemons: everything is on loopback and gone after the run. S3 requests are
# still signed and checked by radosgw against the user's keys.
cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_host = v1:127.0.0.1:$mon_port
ms_bind_msgr2 = false
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
run_dir = $dir/run
crash_dir = $dir/crash
log_file = $dir/log/\$name.log
keyring = $dir/keyring
mon_data = $dir/mon
osd_data = $dir/osd
rgw_data = $dir/rgw
mon_cluster_log_to_file = false
# The mon refuses to start on a disk less than 5% free, which a large shared disk can be while
# still holding gigabytes; this cluster keeps a few megabytes there.
mon_data_avail_crit = 0
mon_data_avail_warn = 0
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_pool_default_size = 1
osd_pool_default_min_size = 1
# rgw makes about eight pools; the default 32 PGs each would exceed mon_max_pg_per_osd.
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
# On a busy machine the osd's own start-up crush commands can reach the mon before it has
# the monmap, are refused ("wrong fsid") and the osd exits; so we place it in crush ourselves.
osd_crush_update_on_start = false
osd_class_update_on_start = false
osd_objectstore = memstore
memstore_device_bytes = $(( ${RGW_MEM_GB:-4} << 30 ))
# Per-request logging costs throughput; errors still reach the logs.
debug_rgw = 0/0
debug_ms = 0/0
rgw_enable_usage_log = false
# radosgw creates its pools one mon command at a time at first start; the default
# 1 s batching of map changes made that most of the start time.
paxos_propose_interval = 0.05
paxos_min_wait = 0.01
EOF

monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
ceph-mon -c "$dir/ceph.conf" -i a --mkfs --monmap "$dir/monmap" >>"$dir/log/mkfs.out" 2>&1
spawn mon ceph-mon -i a
ceph=(ceph -c "$dir/ceph.conf" --connect-timeout 10)
wait_for "ceph-mon" "${ceph[@]}" mon stat

osd_uuid=$(cat /proc/sys/kernel/random/uuid)
"${ceph[@]}" osd new "$osd_uuid" >/dev/null
"${ceph[@]}" osd crush add osd.0 1 root=default >>"$dir/log/mkfs.out" 2>&1
ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/mkfs.out" 2>&1
spawn osd ceph-osd -i 0
wait_for "ceph-osd" bash -c "\"\$@\" osd dump | grep -q '^osd.0 up'" _ "${ceph[@]}"

spawn rgw radosgw -n client.rgw --rgw_frontends "beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1"
wait_for "radosgw" curl -sf -o /dev/null "http://127.0.0.1:$rgw_port/"

# Keys of this run alone, in the shape AWS gives them.
read -r access secret < <(python3 -c 'import secrets, string
pick = lambda chars, n: "".join(secrets.choice(chars) for _ in range(n))
print(pick(string.ascii_uppercase + string.digits, 20), pick(string.ascii_letters + string.digits, 40))')
radosgw-admin -c "$dir/ceph.conf" user create --uid quillmere-test --display-name "QuillMere tests" \
  --access-key "$access" --secret-key "$secret" >/dev/null 2>>"$dir/log/mkfs.out"
cat >"$dir/s3.env" <<ENV
export QM_S3_ENDPOINT=http://127.0.0.1:$rgw_port
export QM_S3_ACCESS_KEY=$access
export QM_S3_SECRET=$secret
ENV
trap - EXIT
