#!/usr/bin/env bash
# Side by side with restic and borg (lz4): first backup, unchanged rerun and full restore of three
# generated folders, page cache dropped before each step (needs root), median of 3 runs with their
# spread (min-max), and the CPU time (user + system, all threads) of each first backup and restore; then
# the peak memory of each first backup and restore, ours measured over the service stand-in so that the
# process holds the client alone, and 1,000 files of 1 KiB over the stand-in on loopback with no delay.
# Run it under taskset to pin every tool to the same cores: the children inherit the set.
#   bench/compare.sh [--scale F] [--runs N] [--driver PATH] [--work DIR] [--far MS] [--data]
#                    [--folders "mixed small large"] [--tools "qm restic borg"]
# --scale shrinks every folder (0.1 = a tenth of the bytes and of the file count).
# --folders and --tools measure only those folders and tools (ours is always measured).
# --far MS measures against a far-away service instead: the stand-in with MS added to every call, and
# an S3 server (radosgw, testing/peers/rgw_start.sh) behind a proxy adding MS to every round trip, with
# restic to the same server through the same proxy; median of the runs with their spread (min-max).
# --data starts the stand-in on a data file, as scripts/run does, instead of in memory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scale=1 runs=3 work=/var/tmp/qm-compare driver="$here/../build-release/bench/compare_driver" far=
folders="mixed small large" tools="qm restic borg"
while [ $# -gt 0 ]; do
    case $1 in
        --scale) scale=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --driver) driver=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --far) if [[ ${2:-} =~ ^[0-9]+$ ]]; then far=$2; shift 2; else far=20; shift; fi ;;
        --data) export QM_STANDIN_ON_FILE=1; shift ;;
        --folders) folders=$2; shift 2 ;;
        --tools) tools="qm ${2//qm/}"; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
"$here/compare_setup.sh"
[ -x "$driver" ] || { echo "build the driver first: cmake -DQM_BENCH=ON, target compare_driver" >&2; exit 2; }
export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
data="$work/data"
mkdir -p "$data"

# shellcheck source=bench/folders.sh
source "$here/folders.sh"
make_small() { small_files "$data/small" "$(n 100000)"; }
make_large() {
    local d=$data/large; [ -e "$d/.done" ] && return; rm -rf "$d"; mkdir -p "$d"
    random_file "$d/random.bin" large $(n 1073741824)
    text_file "$d/text.txt" $(n 1073741824)
    touch "$d/.done"
}

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# Prints the seconds a command took; its peak resident memory (KiB) and its user and system CPU seconds
# are left in $work/rss.
secs() {
    local s e; s=$(date +%s.%N)
    /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >/dev/null 2>&1
    e=$(date +%s.%N); python3 -c "print(f'{$e-$s:.3f}')"
}
mib() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 1024:.0f}')" "$(tail -n 1 "$work/rss" | cut -d' ' -f1)"; }
cpu() { tail -n 1 "$work/rss" | python3 -c "import sys; m, u, s = sys.stdin.read().split(); print(f'{float(u) + float(s):.2f}')"; }

# Each tool prints "first rerun restore" in seconds, the MiB of the first and the restore (ours measures
# them apart, memory_qm: "- -") and the CPU seconds of the first and the restore.
run_qm() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    "$driver" "$src" "$t/storage" "$t/restored" |
        sed -E 's/first_backup=([0-9.]+) rerun=([0-9.]+) restore=([0-9.]+).*first_cpu=([0-9.]+).*restore_cpu=([0-9.]+).*/\1 \2 \3 - - \4 \5/'
}
run_restic() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    restic init -q -r "$t/repo" >/dev/null
    drop; local a; a=$(secs restic -q -r "$t/repo" backup "$src"); local am ac; am=$(mib) ac=$(cpu)
    drop; local b; b=$(secs restic -q -r "$t/repo" backup "$src")
    drop; local c; c=$(secs restic -q -r "$t/repo" restore latest --target "$t/restored"); local cm cc; cm=$(mib) cc=$(cpu)
    echo "$a $b $c $am $cm $ac $cc"
}
run_borg() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    borg init -e repokey "$t/repo" >/dev/null 2>&1
    drop; local a; a=$(secs borg create --compression lz4 "$t/repo::one" "$src"); local am ac; am=$(mib) ac=$(cpu)
    drop; local b; b=$(secs borg create --compression lz4 "$t/repo::two" "$src")
    mkdir -p "$t/restored"
    drop; local c; c=$(cd "$t/restored" && secs borg extract "$t/repo::two"); local cm cc; cm=$(mib) cc=$(cpu)
    echo "$a $b $c $am $cm $ac $cc"
}
# Ours over the stand-in: "first_MiB restore_MiB first_seconds".
memory_qm() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    "$driver" --standin "$src" "$t/storage" "$t/restored" |
        sed -E 's/first_backup=([0-9.]+).*backup_peak_rss_mib=([0-9.]+).*restore_peak_rss_mib=([0-9.]+).*/\2 \3 \1/'
}

median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"; }
# "median (min-max)" of the numbers given.
spread() {
    python3 -c "import statistics, sys; v = sorted(map(float, sys.argv[1:]))
print(f'{statistics.median(v):.2f} ({v[0]:.2f}-{v[-1]:.2f})')" "$@"
}

# result[folder,tool,step] holds the runs' figures, space-separated; steps first, rerun, restore (s),
# first_cpu, restore_cpu (s), first_mib, restore_mib (MiB).
declare -A result
measure() {  # folder name
    local src=$data/$1 tool i a b c am cm ac cc
    for ((i = 0; i < runs; i++)); do
        for tool in $tools; do
            read -r a b c am cm ac cc < <("run_$tool" "$src")
            result[$1,$tool,first]+=" $a" result[$1,$tool,rerun]+=" $b" result[$1,$tool,restore]+=" $c"
            result[$1,$tool,first_cpu]+=" $ac" result[$1,$tool,restore_cpu]+=" $cc"
            [ "$tool" = qm ] || result[$1,$tool,first_mib]+=" $am" result[$1,$tool,restore_mib]+=" $cm"
            echo "run $i $1 $tool: first $a rerun $b restore $c s, CPU $ac / $cc s, $am / $cm MiB; load $(load)" >&2
        done
        read -r am cm a < <(memory_qm "$src")
        result[$1,qm,first_mib]+=" $am" result[$1,qm,restore_mib]+=" $cm"
        echo "run $i $1 qm over the stand-in: $am / $cm MiB; load $(load)" >&2
    done
}
# 1,000 files of 1 KiB backed up over the stand-in on loopback with no delay: ms a file, each run.
loopback=
measure_loopback() {
    make_thousand
    local files i am cm a; files=$(find "$data/thousand" -type f ! -name .done | wc -l)
    for ((i = 0; i < runs; i++)); do
        read -r am cm a < <(memory_qm "$data/thousand")
        loopback+=" $(python3 -c "print($a * 1000 / $files)")"
        echo "run $i thousand over the stand-in: first backup $a s; load $(load)" >&2
    done
}

# ---- far mode ----
make_thousand() { small_files "$data/thousand" "$(n 1000)"; }
ratio_of_medians() {
    python3 -c "import statistics, sys; a, b = sys.argv[1].split(), sys.argv[2].split()
print(f'{statistics.median(map(float, a)) / statistics.median(map(float, b)):.2f}x')" "$1" "$2"
}
driver_steps() { sed -E 's/first_backup=([0-9.]+) rerun=([0-9.]+) restore=([0-9.]+).*/\1 \2 \3/'; }
# The driver over the stand-in with that delay: "first rerun restore".
qm_standin() {  # delay_ms folder
    local t=$work/run; rm -rf "$t"; mkdir -p "$t"
    QM_STANDIN_DELAY_MS=$1 "$driver" --standin "$data/$2" "$t/storage" "$t/restored" | driver_steps
}

# A fresh S3 server for each run, so that no run pays for the objects of the last: radosgw over a
# one-node Ceph cluster in memory (moto answers about 150 requests a second, which would be measured
# instead of the tools), and the delaying proxy in front of it; sets s3_direct and s3_far.
peer_pids=() rgw_dir=$work/rgw
stop_peers() {
    local pid
    for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    peer_pids=()
    "$here/../testing/peers/rgw_stop.sh" "$rgw_dir"
}
trap stop_peers EXIT
start_s3() {
    local port_file=$work/proxy.port i
    rm -f "$port_file"
    "$here/../testing/peers/rgw_stop.sh" "$rgw_dir"
    "$here/../testing/peers/rgw_start.sh" "$rgw_dir"
    # shellcheck disable=SC1091
    source "$rgw_dir/s3.env"
    s3_direct=$QM_S3_ENDPOINT
    export AWS_ACCESS_KEY_ID=$QM_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$QM_S3_SECRET
    python3 "$here/delay_proxy.py" --listen 0 --to "${s3_direct##*:}" --delay-ms "$far" \
        --port-file "$port_file" 2>"$work/proxy.log" &
    peer_pids+=($!)
    for ((i = 0; i < 100; i++)); do [ -s "$port_file" ] && break; sleep 0.1; done
    [ -s "$port_file" ] || { echo "the delaying proxy did not start" >&2; exit 1; }
    s3_far=http://127.0.0.1:$(cat "$port_file")
}
# The CPU seconds (user + system) the S3 server has spent so far: "radosgw all", all being radosgw with
# the Ceph daemons under it.
s3_server_cpu() {
    local f pid rgw=0 all=0 ticks
    for f in "$rgw_dir"/run/*.pid; do
        pid=$(<"$f")
        ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
        all=$((all + ticks))
        [ "$(basename "$f")" = rgw.pid ] && rgw=$ticks
    done
    python3 -c "import sys; t = $(getconf CLK_TCK); print(f'{$rgw / t:.2f} {$all / t:.2f}')"
}
qm_s3() {  # folder: "first rerun restore rgw_cpu server_cpu"
    local t=$work/run; rm -rf "$t"; mkdir -p "$t"
    start_s3
    QM_S3_ENDPOINT=$s3_direct QM_S3_ACCESS_KEY=$AWS_ACCESS_KEY_ID QM_S3_SECRET=$AWS_SECRET_ACCESS_KEY \
        python3 "$here/../testing/s3_peer.py" create-bucket bench-qm
    QM_S3_ACCESS_KEY=$AWS_ACCESS_KEY_ID QM_S3_SECRET=$AWS_SECRET_ACCESS_KEY QM_STANDIN_DELAY_MS=$far \
        "$driver" --s3 "$s3_far" bench-qm "$data/$1" "$t/restored" | driver_steps | tr '\n' ' '
    s3_server_cpu
    stop_peers
}
restic_s3() {  # folder: "first rerun restore rgw_cpu server_cpu"
    local t=$work/run repo; rm -rf "$t"; mkdir -p "$t"
    start_s3
    repo=s3:$s3_far/bench-restic
    restic init -q -r "$repo" >/dev/null
    drop; local a; a=$(secs restic -q -r "$repo" backup "$data/$1")
    drop; local b; b=$(secs restic -q -r "$repo" backup "$data/$1")
    drop; local c; c=$(secs restic -q -r "$repo" restore latest --target "$t/restored")
    echo "$a $b $c $(s3_server_cpu)"
    stop_peers
}

far_mode() {
    make_thousand; make_mixed
    local files; files=$(find "$data/thousand" -type f ! -name .done | wc -l)
    declare -A v
    local i a b c
    for ((i = 0; i < runs; i++)); do
        read -r a b c < <(qm_standin "$far" thousand); v[thousand]+=" $a"
        read -r a b c < <(qm_standin 0 thousand); v[loopback]+=" $(python3 -c "print($a * 1000 / $files)")"
        read -r a b c < <(qm_standin "$far" mixed); v[first]+=" $a" v[rerun]+=" $b" v[restore]+=" $c"
        read -r a b c g s < <(qm_s3 mixed); v[s3_first]+=" $a" v[s3_rerun]+=" $b" v[s3_restore]+=" $c"
        v[s3_rgw]+=" $g" v[s3_server]+=" $s"
        read -r a b c g s < <(restic_s3 mixed); v[r_first]+=" $a" v[r_rerun]+=" $b" v[r_restore]+=" $c"
        v[r_rgw]+=" $g" v[r_server]+=" $s"
    done
    # shellcheck disable=SC2086
    {
        echo "far mode: $far ms a service call, scale $scale, median of $runs (min-max), seconds," \
            "stand-in $([ -n "${QM_STANDIN_ON_FILE:-}" ] && echo on a data file || echo in memory)"
        echo "| step | this project |"
        echo "| --- | --- |"
        echo "| first backup, $files files of 1 KiB, stand-in +$far ms | $(spread ${v[thousand]}) |"
        echo "| the same on loopback, no delay: ms a file | $(spread ${v[loopback]}) |"
        echo "| first backup, mixed, stand-in +$far ms | $(spread ${v[first]}) |"
        echo "| unchanged re-run, mixed, stand-in +$far ms | $(spread ${v[rerun]}) |"
        echo "| restore of everything, mixed, stand-in +$far ms | $(spread ${v[restore]}) |"
        echo
        echo "S3 (radosgw) behind +$far ms a round trip, stand-in +$far ms a call; ratio = ours / restic's medians"
        echo "| step | this project | restic | ratio |"
        echo "| --- | --- | --- | --- |"
        local step label
        for step in first rerun restore; do
            case $step in
                first) label="first backup, mixed" ;;
                rerun) label="unchanged re-run, mixed" ;;
                restore) label="restore of everything, mixed" ;;
            esac
            echo "| $label | $(spread ${v[s3_$step]}) | $(spread ${v[r_$step]}) |" \
                "$(ratio_of_medians "${v[s3_$step]}" "${v[r_$step]}") |"
        done
        echo "| the server's CPU over the three steps: radosgw | $(spread ${v[s3_rgw]}) | $(spread ${v[r_rgw]}) |" \
            "$(ratio_of_medians "${v[s3_rgw]}" "${v[r_rgw]}") |"
        echo "| the same, radosgw with its Ceph daemons | $(spread ${v[s3_server]}) | $(spread ${v[r_server]}) |" \
            "$(ratio_of_medians "${v[s3_server]}" "${v[r_server]}") |"
    }
}
if [ -n "$far" ]; then
    far_mode
    exit 0
fi

for folder in $folders; do "make_$folder"; done
for folder in $folders; do measure "$folder"; done
measure_loopback

# The runs of a key are split into words on purpose.
# shellcheck disable=SC2086
median_of() { median ${result[$1]}; }  # key
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" "$1" "$2"; }
# shellcheck disable=SC2086
cell() {  # key of ours, key of the other's: "median (min-max) (ratio)", or "-" when not measured
    [ -n "${result[$2]:-}" ] || { echo -; return; }
    echo "$(spread ${result[$2]}) ($(ratio "$(median_of "$1")" "$(median_of "$2")"))"
}
# shellcheck disable=SC2086
row() {  # label folder step
    [ -n "${result[$2,qm,$3]:-}" ] || return 0
    printf '| %s | %s | %s | %s |\n' "$1" "$(spread ${result[$2,qm,$3]})" \
        "$(cell "$2,qm,$3" "$2,restic,$3")" "$(cell "$2,qm,$3" "$2,borg,$3")"
}
echo "scale $scale, median of $runs (min-max), seconds; ratio = this project's median / the other's;" \
    "cores $(taskset -pc $$ | sed 's/.*: //'); load $(load)"
echo "| step | this project | restic | borg (lz4) |"
echo "| --- | --- | --- | --- |"
row "first backup, mixed" mixed first
row "first backup, mixed, CPU" mixed first_cpu
row "unchanged re-run, mixed" mixed rerun
row "restore of everything, mixed" mixed restore
row "restore of everything, mixed, CPU" mixed restore_cpu
row "first backup, small files" small first
row "first backup, small files, CPU" small first_cpu
row "restore, small files" small restore
row "restore, small files, CPU" small restore_cpu
row "first backup, random + text" large first
row "first backup, random + text, CPU" large first_cpu
row "restore, random + text" large restore
row "restore, random + text, CPU" large restore_cpu
echo
echo "peak resident memory (MiB), median of $runs (min-max); ours over the stand-in, the client alone"
echo "| step | this project | restic | borg (lz4) |"
echo "| --- | --- | --- | --- |"
# shellcheck disable=SC2086
for folder in $folders; do
    for step in first restore; do
        printf '| %s, %s | %s | %s | %s |\n' "$step" "$folder" "$(spread ${result[$folder,qm,${step}_mib]})" \
            "$(cell "$folder,qm,${step}_mib" "$folder,restic,${step}_mib")" \
            "$(cell "$folder,qm,${step}_mib" "$folder,borg,${step}_mib")"
    done
done
echo
# shellcheck disable=SC2086
echo "1,000 files of 1 KiB over the stand-in, loopback, no delay: ms a file $(spread $loopback)"
