#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Benchmark of tracker_export over a rotated history: 30 days of one report a
# second as 30 gzip-compressed rotated files (as logrotate leaves them),
# against one plain file holding the same lines.
#
#   bench/rotated_export_bench.sh [build-dir] [days]
#
# Checks that both give the same CSV, then times the CSV export (best of
# three, output to /dev/null) over the whole history and over one day in the
# middle, and prints the ratios. The files stay in the page cache, so the
# figures compare work done (mostly decompression), not disk speed.
set -eu

build=${1:-build}
days=${2:-30}
export_bin=$build/tracker_export
if [ ! -x "$export_bin" ]; then
    echo "no $export_bin: build it first (cmake --build $build --target tracker_export)" >&2
    exit 1
fi
export_bin=$(cd "$(dirname "$export_bin")" && pwd)/tracker_export

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rotated_export_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
export LC_ALL=C
mkdir "$tmp/plain" "$tmp/rotated"

${CXX:-c++} -O2 -o "$tmp/gen" "$(dirname "$0")/location_gen.cpp"
now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{ printf "%.6f", $2 - $1 }'; }

name=0123456789ABCDEF.gps.txt
lines=$((days * 86400))
echo "generating $days days of one report a second ($lines lines)..."
# Lines are about 60 bytes: ask for more and keep the first $lines.
"$tmp/gen" $((lines * 80)) 2>/dev/null | head -n "$lines" >"$tmp/plain/$name"
bytes=$(wc -c <"$tmp/plain/$name")
# Day k (lines k*86400 ...) rotated at the end of that day, 2024-01-01 + k + 1.
awk -v dir="$tmp/rotated" -v name="$name" '
    { k = int((NR - 1) / 86400); end = 1704067200 + (k + 1) * 86400
      d = substr($0, 1, 10); gsub("-", "", d)
      print > (dir "/" name "-" d "-" end) }' "$tmp/plain/$name"
gzip -6 "$tmp/rotated/$name"-*
gz_bytes=$(cat "$tmp/rotated/$name"-* | wc -c)
echo "  plain: $bytes bytes; rotated: $(ls "$tmp/rotated" | wc -l) files, $gz_bytes bytes compressed"

"$export_bin" --format csv "$tmp/plain/$name" >"$tmp/a.csv"
"$export_bin" --format csv "$tmp/rotated/$name" >"$tmp/b.csv"
cmp -s "$tmp/a.csv" "$tmp/b.csv" || { echo "the rotated files export differently from the plain file" >&2; exit 1; }
echo "the rotated files give the same CSV as the plain file"

# Best of three: "wall cpu" in seconds.
best() {
    b=
    for _ in 1 2 3; do
        t0=$(now)
        if [ -x /usr/bin/time ]; then
            /usr/bin/time -f "%U %S" -o "$tmp/cpu" "$@" >/dev/null
        else
            "$@" >/dev/null
            echo "0 0" >"$tmp/cpu"
        fi
        t1=$(now)
        e="$(elapsed "$t0" "$t1") $(awk '{ printf "%.2f", $1 + $2 }' "$tmp/cpu")"
        b=$(echo "$e ${b:-$e}" | awk '{ print ($1 < $3) ? $1 " " $2 : $3 " " $4 }')
    done
    echo "$b"
}
ratio() { echo "$1 $2" | awk '{ printf "%.2f", ($1 > 0 ? $2 / $1 : 0) }'; }

mid=$((1704067200 + (days / 2) * 86400))
echo "CSV export, output to /dev/null (best of 3): wall s, cpu s"
set -- $(best "$export_bin" --format csv "$tmp/plain/$name")
pw=$1 pc=$2
set -- $(best "$export_bin" --format csv "$tmp/rotated/$name")
rw=$1 rc=$2
printf "  whole history, one plain file:      %9s s  cpu %6s s\n" "$pw" "$pc"
printf "  whole history, %2d compressed files: %9s s  cpu %6s s   ratio %s (cpu %s)\n" "$days" "$rw" "$rc" \
    "$(ratio "$pw" "$rw")" "$(ratio "$pc" "$rc")"
set -- $(best "$export_bin" --format csv --from "$mid" --to $((mid + 86400)) "$tmp/plain/$name")
pw=$1 pc=$2
set -- $(best "$export_bin" --format csv --from "$mid" --to $((mid + 86400)) "$tmp/rotated/$name")
rw=$1 rc=$2
printf "  one day, one plain file:            %9s s  cpu %6s s\n" "$pw" "$pc"
printf "  one day, %2d compressed files:       %9s s  cpu %6s s   ratio %s (cpu %s)\n" "$days" "$rw" "$rc" \
    "$(ratio "$pw" "$rw")" "$(ratio "$pc" "$rc")"
