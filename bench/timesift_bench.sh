#!/bin/sh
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
cat > "$tmp/gen.cpp" <<'EOF'
// gen SIZE: writes location lines, one second apart, until SIZE bytes are
// reached; prints the Unix time of the last line on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
static void civil(int64_t z, int &y, unsigned &m, unsigned &d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int>(yoe + era * 400);
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

int main(int argc, char **argv)
{
    unsigned long long size = strtoull(argv[1], nullptr, 10), written = 0;
    int64_t t = 1704067200;  // 2024-01-01T00:00:00Z
    static char buf[1 << 20];
    size_t n = 0;
    unsigned seed = 12345;
    for (;; t++) {
        int y;
        unsigned mo, d;
        civil(t / 86400, y, mo, d);
        int s = static_cast<int>(t % 86400);
        seed = seed * 1103515245 + 12345;
        // Formatted by hand: printf would make this the slowest step.
        char line[128];
        char *q = line;
        auto num = [&q](unsigned v, int width) {
            char tmp[12];
            int k = 0;
            do {
                tmp[k++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0 || k < width);
            while (k > 0)
                *q++ = tmp[--k];
        };
        auto put = [&q](char c) { *q++ = c; };
        num(static_cast<unsigned>(y), 4), put('-'), num(mo, 2), put('-'), num(d, 2), put('T');
        num(static_cast<unsigned>(s / 3600), 2), put(':'), num(s / 60 % 60, 2), put(':');
        num(s % 60, 2), put('Z'), put(',');
        num(44, 1), put('.'), num((seed >> 8) % 1000000, 6), put(','), num(55, 1), put('.');
        num((seed >> 4) % 1000000, 6), put(','), num(seed % 120, 1), put(','), num((seed >> 3) % 360, 1);
        put(','), num(seed % 24 + 3, 1), put(','), num((seed >> 5) % 100, 1), put('\n');
        int len = static_cast<int>(q - line);
        if (written + len > size)
            break;
        if (n + len > sizeof buf) {
            fwrite(buf, 1, n, stdout);
            n = 0;
        }
        memcpy(buf + n, line, len);
        n += len;
        written += len;
    }
    fwrite(buf, 1, n, stdout);
    fprintf(stderr, "%lld\n", static_cast<long long>(t - 1));
    return 0;
}
EOF
${CXX:-c++} -O2 -o "$tmp/gen" "$tmp/gen.cpp"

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
