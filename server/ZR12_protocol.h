// The protocol step: framing the inbound bytes, and the two dispatchers that
// hand each framed packet to its handler.
#pragma once

#include <cstdint>

struct Connection;
struct Inbound;

constexpr int64_t kStatusRequestInterval = 300;  // seconds of empty input buffer

// One step at the time now: frames and handles at most one packet, or drops
// one stray byte, or does the idle duties (command-file poll, status request).
// Every line it wrote is durable when it returns.
void process(Connection &c, int64_t now);
// True while a call of process would act at once: a whole packet or a stray
// byte at the front of in_buf, or idle duties due.
bool process_has_work(const Connection &c);
// True when the command file is to be polled: nothing queued either way, the
// tracker logged in, the connection not ending, and a poll due.
bool idle_duties_due(const Connection &c);

void log_current_packet(Connection &c, const Inbound &in, int64_t now);
