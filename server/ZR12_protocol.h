// SPDX-License-Identifier: Apache-2.0
// The protocol step: framing the inbound bytes and handing each framed packet
// to the dispatcher of its form (process_v1 in ZR12_login.cpp, process_v2 in
// ZR12_responses.cpp).
#pragma once

#include <cstdint>

struct Connection;
struct Frame;

constexpr int64_t kStatusRequestInterval = 300;  // seconds of empty input buffer

// One step at the time now: frames and handles at most one packet, or drops
// one stray byte (or what has arrived of an over-long packet), or does the
// idle duties (command-file poll, status request). Does nothing while lines
// wait for a device file that cannot be written, beyond trying it once a
// second. Stored reports are durable when it returns, and so are the
// diagnostic log's lines when it queued a reply or the input ran dry.
// Stamps go by now, the intervals by the record's mono_now.
void process(Connection &c, int64_t now);
// True while a call of process would act at once: a whole packet, a stray
// byte or an over-long packet's bytes at the front of in_buf, or idle duties
// due; never while lines wait for a device file.
bool process_has_work(const Connection &c);
// True when the command file is to be polled: nothing queued either way, the
// tracker logged in, the connection not ending, and a poll due.
bool idle_duties_due(const Connection &c);

// The trace of the whole packet at the front of in_buf, framed as f: its first
// four bytes, its data and its trailer, each byte in hexadecimal.
void log_current_packet(Connection &c, const Frame &f, int64_t now);
