// SPDX-License-Identifier: Apache-2.0
// The entries of a comma-separated setting (TRACKER_LISTEN,
// TRACKER_PROXY_FROM): each is read with the blanks around it taken off.
#pragma once

#include <cstring>

inline bool setting_blank(char c) { return c == ' ' || c == '\t'; }

// Sets [b, e) to the entry that starts at p and returns where the next one
// starts, or nullptr when this one was the last. An empty entry (two commas,
// or only blanks) gives b == e.
inline const char *setting_list_entry(const char *p, const char *&b, const char *&e)
{
    const char *comma = strchr(p, ',');
    b = p;
    e = comma != nullptr ? comma : p + strlen(p);
    while (b < e && setting_blank(*b))
        b++;
    while (e > b && setting_blank(e[-1]))
        e--;
    return comma != nullptr ? comma + 1 : nullptr;
}
