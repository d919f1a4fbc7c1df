#!/usr/bin/env bash
# Side by side with restic and borg (lz4): first backup, unchanged rerun and full restore of three
# generated folders, page cache dropped before each step (needs root), median of 3 runs; then the peak
# memory of each first backup and restore, ours measured over the service stand-in so that the process
# holds the client alone.
#   bench/compare.sh [--scale F] [--runs N] [--driver PATH] [--work DIR] [--far MS] [--data]
# --scale shrinks every folder (0.1 = a tenth of the bytes and of the file count).
# --far MS measures against a far-away service instead: the stand-in with MS added to every call, and
# an S3 server (radosgw, testing/peers/rgw_start.sh) behind a proxy adding MS to every round trip, with
# restic to the same server through the same proxy; median of the runs with their spread (min-max).
# --data starts the stand-in on a data file, as scripts/run does, instead of in memory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scale=1 runs=3 work=/var/tmp/qm-compare driver="$here/../build-release/bench/compare_driver" far=
while [ $# -gt 0 ]; do
    case $1 in
        --scale) scale=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --driver) driver=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --far) if [[ ${2:-} =~ ^[0-9]+$ ]]; then far=$2; shift 2; else far=20; shift; fi ;;
        --data) export QM_STANDIN_ON_FILE=1; shift ;;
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
# Prints the seconds a command took; its peak resident memory (KiB) is left in $work/rss.
secs() {
    local s e; s=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1
    e=$(date +%s.%N); python3 -c "print(f'{$e-$s:.3f}')"
}
mib() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 1024:.0f}')" "$(tail -n 1 "$work/rss")"; }

# Each tool prints "first rerun restore" in seconds; restic and borg add the MiB of the first and the
# restore, which ours measures apart (memory_qm).
run_qm() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    "$driver" "$src" "$t/storage" "$t/restored" | sed -E 's/first_backup=([0-9.]+) rerun=([0-9.]+) restore=([0-9.]+).*/\1 \2 \3/'
}
run_restic() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    restic init -q -r "$t/repo" >/dev/null
    drop; local a; a=$(secs restic -q -r "$t/repo" backup "$src"); local am; am=$(mib)
    drop; local b; b=$(secs restic -q -r "$t/repo" backup "$src")
    drop; local c; c=$(secs restic -q -r "$t/repo" restore latest --target "$t/restored"); local cm; cm=$(mib)
    echo "$a $b $c $am $cm"
}
run_borg() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    borg init -e repokey "$t/repo" >/dev/null 2>&1
    drop; local a; a=$(secs borg create --compression lz4 "$t/repo::one" "$src"); local am; am=$(mib)
    drop; local b; b=$(secs borg create --compression lz4 "$t/repo::two" "$src")
    mkdir -p "$t/restored"
    drop; local c; c=$(cd "$t/restored" && secs borg extract "$t/repo::two"); local cm; cm=$(mib)
    echo "$a $b $c $am $cm"
}
# Ours over the stand-in, once: "first_MiB restore_MiB".
memory_qm() {
    local src=$1 t=$work/run; rm -rf "$t"; mkdir -p "$t"
    "$driver" --standin "$src" "$t/storage" "$t/restored" |
        sed -E 's/.*backup_peak_rss_mib=([0-9.]+).*restore_peak_rss_mib=([0-9.]+).*/\1 \2/'
}

median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"; }

declare -A result
measure() {  # folder name
    local src=$data/$1 tool
    for tool in qm restic borg; do
        local f=() r=() s=() i
        for ((i = 0; i < runs; i++)); do
            read -r a b c am cm < <("run_$tool" "$src")
            f+=("$a"); r+=("$b"); s+=("$c")
            [ "$tool" = qm ] || { result[$1,$tool,first_mib]=$am; result[$1,$tool,restore_mib]=$cm; }
        done
        result[$1,$tool,first]=$(median "${f[@]}")
        result[$1,$tool,rerun]=$(median "${r[@]}")
        result[$1,$tool,restore]=$(median "${s[@]}")
    done
    read -r am cm < <(memory_qm "$src")
    result[$1,qm,first_mib]=$(printf '%.0f' "$am"); result[$1,qm,restore_mib]=$(printf '%.0f' "$cm")
}

# ---- far mode ----
make_thousand() { small_files "$data/thousand" "$(n 1000)"; }
# "median (min-max)" of the numbers given.
spread() {
    python3 -c "import statistics, sys; v = sorted(map(float, sys.argv[1:]))
print(f'{statistics.median(v):.2f} ({v[0]:.2f}-{v[-1]:.2f})')" "$@"
}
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
qm_s3() {  # folder: "first rerun restore"
    local t=$work/run; rm -rf "$t"; mkdir -p "$t"
    start_s3
    QM_S3_ENDPOINT=$s3_direct QM_S3_ACCESS_KEY=$AWS_ACCESS_KEY_ID QM_S3_SECRET=$AWS_SECRET_ACCESS_KEY \
        python3 "$here/../testing/s3_peer.py" create-bucket bench-qm
    QM_S3_ACCESS_KEY=$AWS_ACCESS_KEY_ID QM_S3_SECRET=$AWS_SECRET_ACCESS_KEY QM_STANDIN_DELAY_MS=$far \
        "$driver" --s3 "$s3_far" bench-qm "$data/$1" "$t/restored" | driver_steps
    stop_peers
}
restic_s3() {  # folder: "first rerun restore"
    local t=$work/run repo; rm -rf "$t"; mkdir -p "$t"
    start_s3
    repo=s3:$s3_far/bench-restic
    restic init -q -r "$repo" >/dev/null
    drop; local a; a=$(secs restic -q -r "$repo" backup "$data/$1")
    drop; local b; b=$(secs restic -q -r "$repo" backup "$data/$1")
    drop; local c; c=$(secs restic -q -r "$repo" restore latest --target "$t/restored")
    stop_peers
    echo "$a $b $c"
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
        read -r a b c < <(qm_s3 mixed); v[s3_first]+=" $a" v[s3_rerun]+=" $b" v[s3_restore]+=" $c"
        read -r a b c < <(restic_s3 mixed); v[r_first]+=" $a" v[r_rerun]+=" $b" v[r_restore]+=" $c"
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
    }
}
if [ -n "$far" ]; then
    far_mode
    exit 0
fi

make_mixed; make_small; make_large
for folder in mixed small large; do measure "$folder"; done

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" "$1" "$2"; }
row() {  # label folder step
    local q=${result[$2,qm,$3]} r=${result[$2,restic,$3]} b=${result[$2,borg,$3]}
    printf '| %s | %s s | %s s (%s) | %s s (%s) |\n' "$1" "$q" "$r" "$(ratio "$q" "$r")" "$b" "$(ratio "$q" "$b")"
}
echo "scale $scale, median of $runs; ratio = this project's time / the other's"
echo "| step | this project | restic | borg (lz4) |"
echo "| --- | --- | --- | --- |"
row "first backup, mixed" mixed first
row "unchanged re-run, mixed" mixed rerun
row "restore of everything, mixed" mixed restore
row "first backup, small files" small first
row "restore, small files" small restore
row "first backup, random + text" large first
row "restore, random + text" large restore
echo
echo "peak resident memory (MiB), one run"
echo "| step | this project | restic | borg (lz4) |"
echo "| --- | --- | --- | --- |"
for folder in mixed small large; do
    for step in first restore; do
        printf '| %s, %s | %s | %s | %s |\n' "$step" "$folder" "${result[$folder,qm,${step}_mib]}" \
            "${result[$folder,restic,${step}_mib]}" "${result[$folder,borg,${step}_mib]}"
    done
done
