#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Benchmark of tracker_export on a 1 GiB location file.
#
#   bench/export_bench.sh [build-dir] [size-in-MiB]
#
# Generates the file in a temporary directory (removed at the end), checks
# that the CSV export is the file under its header, then times the export
# of the whole file to each format against cat, output to /dev/null, and
# prints MB/s (10^6 bytes of input per second). The file stays in the page
# cache throughout, so the figures compare work done, not disk speed.
set -eu

build=${1:-build}
mib=${2:-1024}
export_bin=$build/tracker_export
if [ ! -x "$export_bin" ]; then
    echo "no $export_bin: build it first (cmake --build $build --target tracker_export)" >&2
    exit 1
fi
export_bin=$(cd "$(dirname "$export_bin")" && pwd)/tracker_export

tmp=$(mktemp -d "${TMPDIR:-/tmp}/export_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
# The map page holds the track back in a temporary file of its own.
export TMPDIR="$tmp" LC_ALL=C

${CXX:-c++} -O2 -o "$tmp/gen" "$(dirname "$0")/location_gen.cpp"
now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{ printf "%.6f", $2 - $1 }'; }

file=$tmp/0123456789ABCDEF.gps.txt
echo "generating $mib MiB location file..."
"$tmp/gen" $((mib * 1024 * 1024)) >"$file" 2>/dev/null
bytes=$(wc -c <"$file")
echo "  $bytes bytes, $(wc -l <"$file") lines"

"$export_bin" --format csv "$file" | tail -n +2 | cut -d, -f1-7 | cmp -s - "$file" ||
    { echo "CSV export: rows differ from the file" >&2; exit 1; }
echo "CSV export, its named columns cut off, equals the file under its header"

# Best of three runs of "$@" to /dev/null: "wall cpu" in seconds, cpu being
# user plus system time of the run with the lowest wall time. On a shared
# machine the process may get only part of a core: the CPU time shows what
# the export costs apart from that.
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
rate() { echo "$bytes $1" | awk '{ printf "%.0f", ($2 > 0 ? $1 / $2 / 1e6 : 0) }'; }

cat "$file" >/dev/null  # warm
set -- $(best cat "$file")
cat_s=$1
echo "whole file, output to /dev/null (best of 3); MB/s of wall time and of CPU time:"
printf "  %-8s %9s s %6s MB/s  cpu %6s s %6s MB/s\n" cat "$1" "$(rate "$1")" "$2" "$(rate "$2")"
for format in csv geojson gpx html; do
    set -- $(best "$export_bin" --format "$format" "$file")
    printf "  %-8s %9s s %6s MB/s  cpu %6s s %6s MB/s  (%.2f of cat's speed)\n" "$format" "$1" "$(rate "$1")" \
        "$2" "$(rate "$2")" "$(echo "$cat_s $1" | awk '{ print $1 / $2 }')"
    eval "rate_$format=$(rate "$1")"
done
# shellcheck disable=SC2154
if [ "$rate_csv" -ge 200 ] && [ "$rate_geojson" -ge 200 ]; then
    echo "goal (at least 200 MB/s for CSV and GeoJSON): met"
else
    echo "goal (at least 200 MB/s for CSV and GeoJSON): NOT met"
fi
