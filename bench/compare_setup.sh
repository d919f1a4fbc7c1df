#!/usr/bin/env bash
# Installs the two reference tools the side-by-side benchmark runs. Only the benchmark needs them.
set -euo pipefail
if command -v restic >/dev/null && command -v borg >/dev/null; then exit 0; fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq restic borgbackup
