#!/usr/bin/env bash
# A throw-away S3 peer for the benchmark: Ceph's radosgw over a one-mon, one-osd cluster
# that lives entirely under DIR and in RAM (memstore), so the S3 side is not what a benchmark measures.
#   bench/rgw_peer.sh start DIR   -> prints "endpoint=http://127.0.0.1:PORT access=KEY secret=SECRET"
#   bench/rgw_peer.sh stop DIR
# Env: RGW_PORT (7480), MON_PORT (6789), RGW_MEM_GB (4: memstore size, held in RAM).
# Needs: apt-get install ceph-mon ceph-osd radosgw curl (compare_setup.sh does).
set -euo pipefail

cmd=${1:?usage: $0 start|stop DIR}
dir=${2:?usage: $0 start|stop DIR}
rgw_port=${RGW_PORT:-7480}
mon_port=${MON_PORT:-6789}
access=bench
secret=benchbench

# Only a pid whose command line names this DIR's config counts, so a recycled pid is never hit.
ours() { grep -qaF -- "$dir/ceph.conf" "/proc/$1/cmdline" 2>/dev/null; }

# SIGKILL on purpose: the state is thrown away, and a clean osd shutdown would first
# dump the whole memstore image to disk.
kill_all() {
  local pid
  for pid in $(cat "$dir"/run/*.pid 2>/dev/null); do if ours "$pid"; then kill -KILL "$pid"; fi; done
  for pid in $(cat "$dir"/run/*.pid 2>/dev/null); do while ours "$pid"; do sleep 0.05; done; done
}

stop() {
  [[ -d $dir ]] || return 0
  dir=$(cd "$dir" && pwd)
  kill_all
  rm -rf "$dir"
}

fail() { echo "rgw_peer: $* (logs kept in $dir/log; '$0 stop $dir' removes them)" >&2; exit 1; }

# Runs a daemon in the foreground of a background job so its pid is known for sure;
# its output goes to a file so a caller reading our stdout through $(...) is not held open.
spawn() {
  local name=$1; shift
  setsid "$@" -c "$dir/ceph.conf" -f </dev/null >>"$dir/log/$name.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/run/$name.pid"
  # Until its exec the child still shows our own command line, which ours() would not accept.
  while ! ours "$pid" && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
}

# Polls until a command succeeds, bounded so a broken start fails instead of hanging. A daemon
# that could not bind its port exits, and the check might then reach whoever holds that port.
wait_for() {
  local what=$1 deadline=$((SECONDS + 60)) f ok=; shift
  while :; do
    "$@" >/dev/null 2>&1 && ok=1
    for f in "$dir"/run/*.pid; do ours "$(<"$f")" || fail "$(basename "$f" .pid) exited while waiting for $what"; done
    [[ $ok ]] && return 0
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.2
  done
}

start() {
  if [[ -e $dir ]]; then echo "rgw_peer: $dir exists; stop it first" >&2; exit 1; fi
  # A daemon that cannot bind exits only after our readiness checks may have reached
  # whoever holds its port, and we would then be configuring someone else's cluster.
  local port
  for port in "$mon_port" "$rgw_port"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "rgw_peer: port $port is in use" >&2; exit 1; fi
  done
  mkdir -p "$dir"/{run,log,mon,osd,rgw,crash}
  dir=$(cd "$dir" && pwd)
  # If anything below fails, do not leave half a cluster running.
  trap kill_all EXIT

  local fsid
  fsid=$(cat /proc/sys/kernel/random/uuid)
  # Every path is pinned under DIR; the package defaults point into /var and /etc.
  # No cephx: everything is on loopback and gone after the run.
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
  local ceph=(ceph -c "$dir/ceph.conf" --connect-timeout 10)
  wait_for "ceph-mon" "${ceph[@]}" mon stat

  local osd_uuid
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  "${ceph[@]}" osd new "$osd_uuid" >/dev/null
  "${ceph[@]}" osd crush add osd.0 1 root=default >>"$dir/log/mkfs.out" 2>&1
  ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/mkfs.out" 2>&1
  spawn osd ceph-osd -i 0
  wait_for "ceph-osd" bash -c "\"\$@\" osd dump | grep -q '^osd.0 up'" _ "${ceph[@]}"

  spawn rgw radosgw -n client.rgw --rgw_frontends "beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1"
  wait_for "radosgw" curl -sf -o /dev/null "http://127.0.0.1:$rgw_port/"
  radosgw-admin -c "$dir/ceph.conf" user create --uid bench --display-name bench \
    --access-key "$access" --secret-key "$secret" >/dev/null
  trap - EXIT
  echo "endpoint=http://127.0.0.1:$rgw_port access=$access secret=$secret"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
