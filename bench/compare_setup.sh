#!/usr/bin/env bash
# Installs the two reference tools the side-by-side benchmark runs, and the Ceph daemons behind
# testing/peers/rgw_start.sh, its S3 peer (scripts/setup installs those for the tests too).
set -euo pipefail
missing=0
for tool in restic borg ceph-mon ceph-osd radosgw curl; do command -v "$tool" >/dev/null || missing=1; done
if ((missing == 0)); then exit 0; fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq restic borgbackup ceph-mon ceph-osd radosgw curl
