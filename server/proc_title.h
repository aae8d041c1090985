// SPDX-License-Identifier: Apache-2.0
// The name that ps and top show for a connection's process: the tracker's
// IMEI and address, written over the memory of the program's arguments.
#pragma once

#include <cstddef>

constexpr const char *kProcTitlePrefix = "tracker_server: ";
constexpr size_t kProcPeerMax = 46;  // an IPv6 address as text, NUL included

/* ---- proc_title.cpp */

// In the parent at start, once the environment has been read: makes the
// memory of the arguments and of the environment, which lie end to end,
// free for the name. The environment and the program's own name move to
// copies of their own, so getenv and error messages go on working. The
// parent's own name stays as it was started. Returns the bytes the name may
// take (0 where the memory is not laid out as expected; names are then not
// shown).
size_t proc_title_init(int argc, char **argv);

// In a child. Shows "tracker_server: <peer>", or, once imei is given,
// "tracker_server: <imei> <peer>"; peer is remembered from the first call.
// A name longer than the memory is cut. Allocates nothing.
void proc_title_peer(const char *peer);
void proc_title_login(const char *imei);

// The address of a connection's source as text ("203.0.113.7",
// "2001:db8::7") into out (kProcPeerMax bytes): 16 bytes in network order,
// an IPv4 address mapped into IPv6 (::ffff:a.b.c.d) shown as IPv4.
void proc_title_address(const unsigned char bytes[16], char *out);
