// timesift: prints the lines of a time-stamped text file whose stamps fall
// in a range of Unix times, finding the start of the range by a binary search
// over byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A line's stamp is read from at most this many bytes, counted from the
// line's first digit. Stamps are some twenty bytes long; the limit only keeps
// absurdly padded numbers from needing a buffer of their own.
constexpr size_t kStampWindow = 8192;

// Each probe of the search asks for one block of this size.
constexpr size_t kProbeBlock = 8192;

// The printing scan starts with kProbeBlock-sized reads, so that a narrow
// range costs little, and doubles them up to this size for long runs. Reads
// of this size keep the system calls few while what they bring in is still
// in the processor's cache when the scan looks at it.
constexpr size_t kScanBuffer = 512 * 1024;

// The bytes held in a reader's buffer are followed by this many zero bytes:
// they end the text, and they let the quick scan read a stamp's 20 bytes from
// any line start among the bytes held without a test of its own.
constexpr size_t kReadSlack = 32;

// Standard output is collected and written in blocks of this size.
constexpr size_t kOutBuffer = 256 * 1024;
// Larger pieces skip the collecting and go out directly.
constexpr size_t kDirectWrite = 64 * 1024;

/* time_stamp.cpp */

// Reads the stamp at the front of text[0, len) with the pattern
// "%d-%d-%dT%d:%d:%dZ" (each number may be preceded by white space and a
// sign; the closing Z is optional) and converts it with mktime as local time,
// daylight saving time not in effect. Returns the time, or 0 when fewer than
// six numbers were read.
int64_t parse_date(const char *text, size_t len);
// The same for a zero-terminated text.
int64_t parse_date(const char *text);

// Repeated conversions of stamps from the same hour: mktime costs from
// tens of nanoseconds to microseconds (it may look at the zone file on every
// call), which would dominate a scan of a large file.
struct date_cache {
    bool valid = false;   // the fields below describe an hour
    bool linear = false;  // that hour has one zone offset throughout
    int year = 0, month = 0, day = 0, hour = 0;
    int64_t hour_start = 0;  // mktime of minute 0, second 0 of that hour
    // When the hour has one offset throughout and came from a stamp of the
    // files' own form, the stamps of that form from the hour whose minute and
    // second are at most 59 are those whose bytes 0 to 3 are fixed_year and
    // whose bytes 4 to 18 lie between fixed_low and fixed_high, byte by byte
    // (the hour's text up to byte 12, then ':', 0 to 5, 0 to 9, ':', 0 to 5,
    // 0 to 9), while byte 19 does not (it is no digit). Otherwise
    // fixed_low[0] is above fixed_high[0], so that no byte lies between them.
    char fixed_year[4] = {};
    alignas(16) unsigned char fixed_low[16] = {1};
    alignas(16) unsigned char fixed_high[16] = {};

    void note_fixed(const char *stamp);
    void forget_fixed();
};

// parse_date through the cache; gives exactly what parse_date gives.
int64_t parse_date_cached(date_cache &cache, const char *text, size_t len);

// When p[0, 20) holds a stamp of the device files' own form,
// dddd-dd-ddTdd:dd:dd not followed by a digit, sets time as parse_date would
// and returns true; otherwise returns false. p[19] must be readable: a line
// end does for a line of the stamp alone. The general pattern's white space,
// signs and number lengths are not needed for that form. This one checks
// every byte and notes the stamp's hour for in_fixed_hour.
bool parse_date_fixed_slow(date_cache &cache, const char *p, int64_t &time);

// True when p[0, 20) holds a stamp of the files' own form from the hour that
// cache notes for them, with a minute and a second of at most 59: then its
// time is hour_start + fixed_clock(p). The scan meets one such stamp per line
// of a large file, so the test is a handful of operations: bytes 0 to 3 are
// compared as a whole, and bytes 4 to 19 with their bounds 16 at once where
// the processor can.
inline bool in_fixed_hour(const date_cache &cache, const char *p)
{
    bool year = memcmp(p, cache.fixed_year, sizeof cache.fixed_year) == 0;
    // Bit i set when byte 4 + i lies between its bounds: all but byte 19.
    constexpr unsigned kExpected = 0x7fff;
#if defined(__SSE2__)
    // A byte lies between its bounds when raising it to the lower one and
    // lowering it to the upper one leave the same value.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    __m128i low = _mm_load_si128(reinterpret_cast<const __m128i *>(cache.fixed_low));
    __m128i high = _mm_load_si128(reinterpret_cast<const __m128i *>(cache.fixed_high));
    unsigned between =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, low), _mm_min_epu8(v, high))));
#else
    unsigned between = 0;
    for (int i = 0; i < 16; i++) {
        unsigned char b = static_cast<unsigned char>(p[4 + i]);
        between |= static_cast<unsigned>(cache.fixed_low[i] <= b && b <= cache.fixed_high[i]) << i;
    }
#endif
    return year & (between == kExpected);
}

// Seconds past the hour of a stamp for which in_fixed_hour holds.
inline int fixed_clock(const char *p)
{
    auto two = [p](int i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
    return two(14) * 60 + two(17);
}

// The same as parse_date_fixed_slow, quicker for a stamp of the hour before.
// Minutes and seconds past 59 are left to the slow way, which hands them to
// mktime.
inline bool parse_date_fixed(date_cache &cache, const char *p, int64_t &time)
{
    if (!in_fixed_hour(cache, p))
        return parse_date_fixed_slow(cache, p, time);
    time = cache.hour_start + fixed_clock(p);
    return true;
}

// Converts a start or end argument: an unsigned number with automatic base, or
// a stamp of the files' form. Text that is neither counts as what strtoull
// makes of it (0 when it holds no number) and is reported on stderr.
uint64_t read_time_arg(const char *what, const char *arg);

/* time_sift.cpp */

// The file being sifted.
struct sift_file {
    int fd = -1;
    const char *name = "";
    bool seekable = false;  // regular file: can be searched and re-read
    uint64_t size = 0;      // size when opened (seekable files only)
    int error = 0;          // errno of the first failed read, 0 when none
};

// A fixed buffer over the file, read forward from some offset.
struct line_reader {
    sift_file *file = nullptr;
    size_t capacity = kScanBuffer;  // bytes of buf in use, at least kStampWindow
    size_t max_chunk = kScanBuffer; // largest read
    size_t chunk = kProbeBlock;     // size of the next read
    uint64_t base = 0;  // file offset of buf[0]
    size_t pos = 0;     // first byte not yet consumed
    size_t len = 0;     // bytes held, buf[0, len)
    size_t next_nl = 0; // no newline in buf[pos, next_nl); next_nl < len means buf[next_nl] is one
    date_cache dates;
    char buf[kScanBuffer + kReadSlack];
};

// Line as the tool reads it: it begins at a digit and ends before the next
// carriage return or newline (the line end).
struct sift_line {
    uint64_t first = 0;   // file offset of the first digit
    uint64_t stop = 0;    // file offset of the line end (set once it is known)
    int64_t time = 0;     // 0 for a line without a readable stamp
    bool whole = false;   // the line is in the buffer, from buf[pos], with its end
    size_t length = 0;    // bytes before the line end, when whole
};

enum class read_status { line, end, error };

void reader_open(line_reader &r, sift_file &file, size_t capacity, size_t max_chunk);
void reader_seek(line_reader &r, uint64_t offset);

// Finds the next line. Returns line with the line's stamp read; when the line
// is whole its text is at r.buf + r.pos, otherwise the first r.capacity bytes
// are. end when no line begins (first digit) at or before digit_limit, or
// none is ended before the end of the file; error on a failed read.
read_status next_line(line_reader &r, sift_line &line, uint64_t digit_limit = UINT64_MAX);

// Time of the first line with a readable stamp that begins after offset (past
// the first line end at or after it), skipping lines without one. found is
// false when no such line ends before the end of the file or begins after
// limit; such a probe counts as later than any time.
struct probe_result {
    bool found = false;
    int64_t time = 0;
    uint64_t next = 0;  // offset just past the line's end
};
read_status read_date_forwards(line_reader &r, uint64_t offset, uint64_t limit, probe_result &out);

// Given that every line ending before low has a time not after target and low
// is just past a line end (or 0), narrows [low, high) down and returns the
// last such offset found. Times are compared unsigned.
read_status binary_seek(line_reader &r, uint64_t low, uint64_t high, uint64_t target, uint64_t &result);

// Offset where the printing scan may begin for start, such that it prints what
// a scan of the whole file would, for files whose stamps do not decrease.
read_status find_start(line_reader &r, uint64_t start, uint64_t &result);

// Buffered standard output.
struct out_buffer {
    int fd = 1;
    size_t len = 0;
    int error = 0;  // errno of the first failed write
    char buf[kOutBuffer];
};

void out_write(out_buffer &out, const char *data, size_t n);
bool out_flush(out_buffer &out);

// Searches and prints the selected lines. Returns 0 after a run, 1 after a
// read or write error (reported on stderr).
int time_sift(sift_file &file, uint64_t start, uint64_t end, line_reader &probe, line_reader &scan,
              out_buffer &out);
