// SPDX-License-Identifier: Apache-2.0
// The lines of a location file and an event file as tracker_export and
// tracker_fleet hold them: the pieces that the device files' own reading
// takes apart, with the time that the scan read from the stamp.
#pragma once

#include "report_lines.h"

#include <cstdint>

struct track_fix : location_parts {
    int64_t time = 0;          // Unix time of the stamp
    bool new_segment = false;  // more than kSegmentGap away from the fix before
};

struct track_event : event_parts {
    int64_t time = 0;
};

// The stamp's time is not read here: the scan has it.
inline line_check parse_fix(const char *text, size_t len, bool form_known, track_fix &fix)
{
    return parse_location_line(text, len, form_known, fix);
}

inline line_check parse_event(const char *text, size_t len, bool form_known, track_event &event)
{
    return parse_event_line(text, len, form_known, event);
}
