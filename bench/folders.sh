# The generated folders the benchmarks back up, the same bytes every time; sourced by the scripts of
# bench/ with $data (where the folders go) and $scale (1 = full size) set.
n() { python3 -c "import sys; print(max(1, int(float(sys.argv[1]) * float(sys.argv[2]))))" "$1" "$scale"; }

# Random bytes from a seeded generator, so every run sees the same folder.
# The writer ends by SIGPIPE once head has its bytes, which pipefail would take for a failure.
random_file() { openssl enc -aes-128-ctr -pass pass:"$2" -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c "$3" >"$1" || true; }
# The loop ends when cat dies of the closed pipe (status 128 + SIGPIPE), not on an unreadable file.
text_file() {
    (while :; do cat /usr/share/common-licenses/* /usr/include/*.h 2>/dev/null || [ $? -lt 128 ] || exit 0; done) |
        head -c "$2" >"$1" || true
}

make_mixed() {
    local d=$data/mixed; [ -e "$d/.done" ] && return; rm -rf "$d"; mkdir -p "$d"
    # Real trees as they come, then cut to the scale's file count.
    cp -r /usr/include "$d/include"; cp -r /usr/share/doc "$d/doc" 2>/dev/null || true
    find "$d" -type l -delete
    local keep; keep=$(n 12500)
    find "$d" -type f | sort | tail -n +$((keep + 1)) | xargs -r rm -f
    for i in 1 2 3; do random_file "$d/random$i.bin" "mixed$i" $(n 100000000); done
    text_file "$d/text.txt" $(n 100000000)
    touch "$d/.done"
}
# Files of 1 KiB, a thousand a folder.
small_files() {  # folder count
    local d=$1; [ -e "$d/.done" ] && return; rm -rf "$d"; mkdir -p "$d"
    python3 - "$d" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(count):
    folder = os.path.join(root, f"d{i // 1000:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i:06d}"), "wb") as f:
        f.write(rng.randbytes(1024))
PY
    touch "$d/.done"
}
