#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Benchmark of timesift on a 1 GiB location file.
#
#   bench/timesift_bench.sh [build-dir] [size-in-MiB]
#
# Generates the file in a temporary directory (removed at the end), then
#   - a narrow range near the end of the file: timesift against a linear scan
#     with awk that selects the same lines, with the bytes timesift read;
#   - the whole file: timesift against cat.
# Both outputs go to /dev/null; each result is first checked against the
# other command's output. The file stays in the page cache throughout, so the
# figures compare work done, not disk speed.
set -eu

build=${1:-build}
mib=${2:-1024}
timesift=$build/timesift
if [ ! -x "$timesift" ]; then
    echo "no $timesift: build it first (cmake --build $build --target timesift)" >&2
    exit 1
fi
timesift=$(cd "$(dirname "$timesift")" && pwd)/timesift

tmp=$(mktemp -d "${TMPDIR:-/tmp}/timesift_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
export TZ=UTC LC_ALL=C

# A compiled generator: awk would take minutes for 1 GiB.
${CXX:-c++} -O2 -o "$tmp/gen" "$(dirname "$0")/location_gen.cpp"

now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{ printf "%.6f", $2 - $1 }'; }

file=$tmp/device.gps.txt
echo "generating $mib MiB location file..."
t0=$(now)
last=$("$tmp/gen" $((mib * 1024 * 1024)) 2>&1 >"$file")
t1=$(now)
echo "  $(wc -c <"$file") bytes, $(elapsed "$t0" "$t1") s"

# Narrow range: 50 seconds, ending 100 lines before the last one.
end=$((last - 100))
start=$((end - 50))
stamp() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
s_stamp=$(stamp "$start")
e_stamp=$(stamp "$end")

# Linear scan: stamps of this fixed form order like their times, so awk can
# compare the text; it stops at the first line past the end, as timesift does.
linear() {
    awk -v s="$s_stamp" -v e="$e_stamp" '{ t = substr($0, 1, 20) } t > e { exit } t > s { print }' "$file"
}

"$timesift" "$file" "$start" "$end" >"$tmp/narrow.ts"
linear >"$tmp/narrow.awk"
cmp -s "$tmp/narrow.ts" "$tmp/narrow.awk" || { echo "narrow range: outputs differ" >&2; exit 1; }
echo "narrow range $start..$end: $(wc -l <"$tmp/narrow.ts") lines, outputs equal"

# The search itself takes well under a millisecond, so the run is repeated
# and the cost of starting a process, measured with the same program asked
# for its usage text, is shown beside it.
runs=30
mean_of_runs() {  # mean wall time of $runs runs of "$@", in seconds
    t0=$(now)
    i=0
    while [ $i -lt $runs ]; do
        "$@" >/dev/null || true
        i=$((i + 1))
    done
    t1=$(now)
    echo "$(elapsed "$t0" "$t1") $runs" | awk '{ printf "%.6f", $1 / $2 }'
}
smaller() { echo "$1 ${2:-$1}" | awk '{ print ($1 < $2) ? $1 : $2 }'; }
ts_narrow=
ts_start=
for _ in 1 2 3; do  # best of three rounds, interleaved against drift
    ts_narrow=$(smaller "$(mean_of_runs "$timesift" "$file" "$start" "$end")" "$ts_narrow")
    ts_start=$(smaller "$(mean_of_runs "$timesift")" "$ts_start")
done
ts_net=$(echo "$ts_narrow $ts_start" | awk '{ d = $1 - $2; if (d < 0.00001) d = 0.00001; printf "%.6f", d }')

t0=$(now)
linear >/dev/null
t1=$(now)
awk_narrow=$(elapsed "$t0" "$t1")

if command -v strace >/dev/null 2>&1; then
    strace -qq -f -e trace=read,pread64 -P "$file" -o "$tmp/strace.log" \
        "$timesift" "$file" "$start" "$end" >/dev/null
    read_bytes=$(awk '/= [0-9]+$/ { n += $NF; calls++ } END { printf "%d bytes in %d reads", n, calls }' "$tmp/strace.log")
else
    read_bytes="unknown (no strace)"
fi

echo "  timesift  ${ts_narrow} s a run, of which starting the process ${ts_start} s (best of 3 means of $runs runs)"
echo "  awk scan  ${awk_narrow} s"
echo "  ratio     $(echo "$awk_narrow $ts_narrow" | awk '{ printf "%.0f", $1 / $2 }') x faster;" \
    "$(echo "$awk_narrow $ts_net" | awk '{ printf "%.0f", $1 / $2 }') x without the process start"
echo "  timesift read $read_bytes"

# Whole file: every line printed; the output must equal the file.
"$timesift" "$file" 0 | cmp -s - "$file" || { echo "whole file: output differs from the file" >&2; exit 1; }
cat "$file" >/dev/null  # warm

best() {  # best of three runs of "$@" to /dev/null, in seconds
    b=
    for _ in 1 2 3; do
        t0=$(now)
        "$@" >/dev/null
        t1=$(now)
        e=$(elapsed "$t0" "$t1")
        b=$(echo "$e ${b:-$e}" | awk '{ print ($1 < $2) ? $1 : $2 }')
    done
    echo "$b"
}
ts_whole=$(best "$timesift" "$file" 0)
cat_whole=$(best cat "$file")
echo "whole file, output to /dev/null (best of 3):"
echo "  timesift  ${ts_whole} s"
echo "  cat       ${cat_whole} s"
echo "  timesift speed / cat speed: $(echo "$cat_whole $ts_whole" | awk '{ printf "%.2f", $1 / $2 }')"

ts_pipe=$(best sh -c "'$timesift' '$file' 0 | cat")
cat_pipe=$(best sh -c "cat '$file' | cat")
echo "whole file, output through a pipe (best of 3):"
echo "  timesift  ${ts_pipe} s"
echo "  cat       ${cat_pipe} s"
echo "  timesift speed / cat speed: $(echo "$cat_pipe $ts_pipe" | awk '{ printf "%.2f", $1 / $2 }')"
