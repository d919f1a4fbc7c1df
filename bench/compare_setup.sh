#!/usr/bin/env bash
# Installs the two reference tools the side-by-side benchmark runs, and the Ceph daemons behind
# bench/rgw_peer.sh, its S3 peer. Only the benchmark needs them.
set -euo pipefail
missing=0
for tool in restic borg ceph-mon ceph-osd radosgw curl; do command -v "$tool" >/dev/null || missing=1; done
if ((missing == 0)); then exit 0; fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq restic borgbackup ceph-mon ceph-osd radosgw curl
