// CSV export: a header row, then one row per fix with the stamp, latitude,
// longitude and the four raw fields as the location line holds them.
#include "out_buffer.h"
#include "track_export.h"

namespace {

// Bytes of the longest row: the stamp, two numbers and four fields, with
// their commas and line end.
constexpr size_t kMaxRow = kStampLength + 2 * (kMaxNumber + 1) + kFixFields * 11 + 1;

static_assert(kMaxRow + kCopySlack <= kOutBuffer);

void csv_begin(track_export &x)
{
    out_text(*x.out, "time,latitude,longitude,field1,field2,field3,field4\n");
}

// Events have no place among the columns; the command line says so.
void csv_event(track_export &, const track_event &)
{
}

// A line that parsed is already the row, field for field.
void csv_fix(track_export &x, const track_fix &f)
{
    char *p = out_room(*x.out, kMaxRow + kCopySlack);
    p = put_bytes(p, f.line.p, f.line.n);
    *p++ = '\n';
    out_commit(*x.out, p);
}

bool csv_end(track_export &, int &)
{
    return true;
}

}  // namespace

const export_ops kCsvOps = {csv_begin, csv_event, csv_fix, csv_end};
