#!/usr/bin/env bash
# The real path, the client over HTTP to the service stand-in, on the stand-in's data file and in
# memory; page cache dropped before each step (needs root), median of the runs with their spread.
#   bench/standin.sh [--runs N] [--driver PATH] [--work DIR] [--scale F] [STEP...]
# Steps (all when none is given):
#   near     1,000 files of 1 KiB and the mixed folder on loopback, no delay, stand-in on a data file and
#            in memory
#   far      the same at 20 ms a service call (QM_FAR_MS to change), on a data file and in memory
#   growth   10,000 and 100,000 files of 1 KiB on loopback with the stand-in on a data file, beside
#            restic on the same files: first backup, restore, the time a file at each count, and the
#            stand-in's own CPU seconds (QM_GROWTH_FILES sets the larger count, for a slow machine)
# The load average is printed beside every table: the figures are only as quiet as the machine. Each
# run's figures go to standard error as they come.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3 work=/var/tmp/qm-compare driver="$here/../build-release/bench/compare_driver" scale=1 steps=()
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --driver) driver=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --scale) scale=$2; shift 2 ;;
        near | far | growth) steps+=("$1"); shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ ${#steps[@]} -gt 0 ] || steps=(near far growth)
"$here/compare_setup.sh"
[ -x "$driver" ] || { echo "build the driver first: cmake -DQM_BENCH=ON, target compare_driver" >&2; exit 2; }
export RESTIC_PASSWORD=bench
data="$work/data"
mkdir -p "$data"
# shellcheck source=bench/folders.sh
source "$here/folders.sh"
far_ms=${QM_FAR_MS:-20}

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
spread() {
    python3 -c "import statistics, sys; v = sorted(map(float, sys.argv[1:]))
print(f'{statistics.median(v):.2f} ({v[0]:.2f}-{v[-1]:.2f})')" "$@"
}
median() { python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" "$@"; }
field() { sed -E "s/.*$1=([0-9.]+).*/\\1/"; }

# One run of the driver over the stand-in: "first restore backups_cpu restore_cpu".
qm() {  # folder delay_ms on_file(1|"")
    local t=$work/run line; rm -rf "$t"; mkdir -p "$t"
    line=$(QM_STANDIN_ON_FILE=$3 QM_STANDIN_DELAY_MS=$2 "$driver" --standin "$data/$1" "$t/storage" "$t/restored")
    echo "$(field first_backup <<<"$line") $(field restore <<<"$line")" \
        "$(field standin_backups_cpu <<<"$line") $(field standin_restore_cpu <<<"$line")"
}
# One run of restic to a local repository: "first restore".
restic_run() {  # folder
    local t=$work/run s m e; rm -rf "$t"; mkdir -p "$t"
    restic init -q -r "$t/repo" >/dev/null
    drop; s=$(date +%s.%N); restic -q -r "$t/repo" backup "$data/$1" >/dev/null; m=$(date +%s.%N)
    drop; restic -q -r "$t/repo" restore latest --target "$t/restored" >/dev/null; e=$(date +%s.%N)
    python3 -c "print(f'{$m-$s:.3f} {$e-$m:.3f}')"
}

# The stand-in in memory and on its data file, at one delay: a table of first backup and restore.
pair() {  # title delay_ms folders...
    local title=$1 delay=$2; shift 2
    declare -A v
    local folder i a b c d mode
    for folder in "$@"; do
        for ((i = 0; i < runs; i++)); do
            for mode in memory file; do
                read -r a b c d < <(qm "$folder" "$delay" "$([ $mode = file ] && echo 1)")
                v[$folder,$mode,first]+=" $a" v[$folder,$mode,restore]+=" $b" v[$folder,$mode,cpu]+=" $c"
                echo "run $i $folder $mode +${delay} ms: first $a restore $b stand-in CPU $c / $d; load $(load)" >&2
            done
        done
    done
    # shellcheck disable=SC2086
    {
        echo "$title; median of $runs (min-max), seconds; load $(load)"
        echo "| folder, step | stand-in in memory | stand-in on a data file | stand-in CPU, backups (memory / file) |"
        echo "| --- | --- | --- | --- |"
        for folder in "$@"; do
            echo "| $folder, first backup | $(spread ${v[$folder,memory,first]}) | $(spread ${v[$folder,file,first]}) |" \
                "$(median ${v[$folder,memory,cpu]}) / $(median ${v[$folder,file,cpu]}) |"
            echo "| $folder, restore | $(spread ${v[$folder,memory,restore]}) | $(spread ${v[$folder,file,restore]}) | |"
        done
        echo
    }
}

growth() {
    small_files "$data/ten-thousand" "$(n 10000)"
    local big=${QM_GROWTH_FILES:-100000} large=small
    # 100,000 is the folder compare.sh backs up as "small files"; another count gets a folder of its own.
    [ "$big" = 100000 ] || large=small-$big
    small_files "$data/$large" "$(n "$big")"
    declare -A v
    local folder i a b c d
    for ((i = 0; i < runs; i++)); do
        for folder in ten-thousand "$large"; do
            read -r a b c d < <(qm "$folder" 0 1)
            v[$folder,first]+=" $a" v[$folder,restore]+=" $b" v[$folder,cpu_b]+=" $c" v[$folder,cpu_r]+=" $d"
            echo "run $i $folder ours: first $a restore $b stand-in CPU $c / $d; load $(load)" >&2
            read -r a b < <(restic_run "$folder")
            v[$folder,r_first]+=" $a" v[$folder,r_restore]+=" $b"
            echo "run $i $folder restic: first $a restore $b; load $(load)" >&2
        done
    done
    local ten hundred; ten=$(n 10000) hundred=$(n "$big")
    # shellcheck disable=SC2086
    {
        echo "files of 1 KiB over the stand-in on a data file, loopback, no delay; median of $runs (min-max), seconds; load $(load)"
        echo "| files, step | this project | restic | ratio | stand-in CPU |"
        echo "| --- | --- | --- | --- | --- |"
        local step
        for folder in ten-thousand "$large"; do
            for step in first restore; do
                local ours=${v[$folder,$step]} theirs=${v[$folder,r_$step]} cpu
                cpu=${v[$folder,cpu_b]}; [ $step = restore ] && cpu=${v[$folder,cpu_r]}
                echo "| $([ "$folder" = "$large" ] && echo "$hundred" || echo "$ten"), $step | $(spread $ours) |" \
                    "$(spread $theirs) | $(python3 -c "print(f'{$(median $ours) / $(median $theirs):.2f}x')") |" \
                    "$(median $cpu) |"
            done
        done
        for step in first restore; do
            echo "time a file at $hundred / at $ten, $step: $(python3 -c "
print(f'{($(median ${v[$large,$step]}) / $hundred) / ($(median ${v[ten-thousand,$step]}) / $ten):.2f}x')")"
        done
        echo
    }
}

for step in "${steps[@]}"; do
    case $step in
        near) small_files "$data/thousand" "$(n 1000)"; make_mixed; pair "loopback, no delay" 0 thousand mixed ;;
        far) small_files "$data/thousand" "$(n 1000)"; make_mixed; pair "far: $far_ms ms a service call" "$far_ms" thousand mixed ;;
        growth) growth ;;
    esac
done
