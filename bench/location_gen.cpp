// SPDX-License-Identifier: Apache-2.0
// location_gen SIZE: writes location lines in the device files' form, one
// second apart, until SIZE bytes are reached; prints the Unix time of the
// last line on stderr. The benchmarks of timesift and tracker_export use it.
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
