// SPDX-License-Identifier: Apache-2.0
// The parent's table of live connection children and their source addresses.
#include "child_table.h"

#include "parent_memory.h"
#include "proxy_header.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr int kSlotBits = 17;
static_assert(kChildSlots == size_t{1} << kSlotBits, "the slot count is a power of two");
constexpr size_t kMask = kChildSlots - 1;

struct ChildSlot {
    pid_t pid;        // 0: empty
    SourceKey source;
};

struct SourceSlot {
    SourceKey source;
    uint32_t count;   // 0: empty
};

// Both tables live in pages no child inherits: the parent writes a slot at
// every fork and every reap, and the slots are spread over megabytes.
struct Tables {
    ChildSlot children[kChildSlots];
    SourceSlot sources[kChildSlots];
};
Tables *tables()
{
    static Tables *t = [] {
        void *p = parent_only_pages(sizeof(Tables));
        if (p == nullptr)
            abort();  // a few megabytes at start: nothing can be served without them
        return static_cast<Tables *>(p);
    }();
    return t;
}
size_t g_count = 0;

// Multiplicative hashing: the top bits of the product, so that pids handed
// out in sequence and addresses of one subnet land far apart.
size_t spread(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)); }
// An address folded to one word first: its two halves mixed, so that
// addresses differing in either half (an IPv6 prefix, an IPv4 address in the
// low bytes) spread alike.
size_t spread(const SourceKey &key)
{
    uint64_t high, low;
    memcpy(&high, key.bytes, sizeof high);
    memcpy(&low, key.bytes + 8, sizeof low);
    return spread(low ^ (high * 0xC2B2AE3D27D4EB4Full) ^ (low >> 29));
}
bool same(const SourceKey &a, const SourceKey &b) { return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }
size_t home_of(const ChildSlot &s) { return spread(static_cast<uint64_t>(static_cast<uint32_t>(s.pid))); }
size_t home_of(const SourceSlot &s) { return spread(s.source); }
bool empty(const ChildSlot &s) { return s.pid == 0; }
bool empty(const SourceSlot &s) { return s.count == 0; }

// Empties slot i of a linear-probing table, moving later entries of the same
// run back so that every entry stays reachable from its home slot.
template <typename Slot> void erase_at(Slot *table, size_t i)
{
    for (size_t j = (i + 1) & kMask; !empty(table[j]); j = (j + 1) & kMask) {
        size_t home = home_of(table[j]);
        // The entry at j may move to i unless its home lies cyclically in (i, j].
        bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            table[i] = table[j];
            i = j;
        }
    }
    memset(&table[i], 0, sizeof table[i]);
}

// The slot holding the count of source, or the empty slot where it would go.
size_t find_source(const SourceKey &address)
{
    const SourceKey source = source_counted_as(address);
    size_t i = spread(source);
    while (!empty(tables()->sources[i]) && !same(tables()->sources[i].source, source))
        i = (i + 1) & kMask;
    return i;
}

size_t find_child(pid_t pid)
{
    size_t i = spread(static_cast<uint64_t>(static_cast<uint32_t>(pid)));
    while (!empty(tables()->children[i]) && tables()->children[i].pid != pid)
        i = (i + 1) & kMask;
    return i;
}

} // namespace

SourceKey source_counted_as(const SourceKey &source)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(source.bytes, mapped, sizeof mapped) == 0)
        return source;
    SourceKey key = source;
    memset(key.bytes + 8, 0, 8);
    return key;
}

SourceKey source_key_ipv4(uint32_t addr)
{
    SourceKey key{};
    key.bytes[10] = 0xFF;
    key.bytes[11] = 0xFF;
    memcpy(key.bytes + 12, &addr, sizeof addr);
    return key;
}

SourceKey source_key_of(const ProxyAddress &a)
{
    if (a.family == AF_INET) {
        uint32_t addr;
        memcpy(&addr, a.addr, sizeof addr);
        return source_key_ipv4(addr);
    }
    SourceKey key{};
    if (a.family == AF_INET6)
        memcpy(key.bytes, a.addr, sizeof key.bytes);
    return key;
}

bool child_table_reserve(const SourceKey &source)
{
    if (g_count >= kChildCapacity)
        return false;
    size_t s = find_source(source);
    tables()->sources[s].source = source_counted_as(source);
    tables()->sources[s].count++;
    g_count++;
    return true;
}

void child_table_unreserve(const SourceKey &source)
{
    size_t s = find_source(source);
    if (empty(tables()->sources[s]))
        return;
    if (--tables()->sources[s].count == 0)
        erase_at(tables()->sources, s);
    g_count--;
}

bool child_table_add_reserved(pid_t pid, const SourceKey &source)
{
    if (pid <= 0)
        return false;
    size_t i = find_child(pid);
    if (!empty(tables()->children[i]))
        return false;
    tables()->children[i] = ChildSlot{pid, source};
    return true;
}

bool child_table_add(pid_t pid, const SourceKey &source)
{
    if (pid <= 0 || g_count >= kChildCapacity || !empty(tables()->children[find_child(pid)]))
        return false;
    return child_table_reserve(source) && child_table_add_reserved(pid, source);
}

bool child_table_remove(pid_t pid)
{
    if (pid <= 0)
        return false;
    size_t i = find_child(pid);
    if (empty(tables()->children[i]))
        return false;
    size_t s = find_source(tables()->children[i].source);
    if (--tables()->sources[s].count == 0)
        erase_at(tables()->sources, s);
    erase_at(tables()->children, i);
    g_count--;
    return true;
}

size_t child_table_count() { return g_count; }

size_t child_table_from(const SourceKey &source)
{
    size_t s = find_source(source);
    return tables()->sources[s].count;
}

void child_table_clear()
{
    memset(tables(), 0, sizeof(Tables));
    g_count = 0;
}
