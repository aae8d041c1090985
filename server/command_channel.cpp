// The command channel of one connection: its bookkeeping, and the poll that
// queues the command file's lines as server commands.
#include "command_channel.h"

#include "ZR12_packet.h"
#include "command_file.h"
#include "command_watch.h"
#include "connection.h"

#include <cstring>

constexpr int kLeaseWaitMax = 5;  // polls put off while another process has the file open

void reset_command_channel(CommandChannel &ch)
{
    ch.poll_due = ch.watched = ch.unemptiable_reported = false;
    ch.lease_waits = 0;
}

void start_command_channel(Connection &c)
{
    c.command.poll_due = true;
    c.command.lease_waits = 0;
    c.command.watched = command_watch_register(c.imei);
}

bool looks_each_second(const Connection &c)
{
    return c.logged_in && (!c.command.watched || c.command.lease_waits > 0);
}

void command_channel_after_wait(Connection &c, bool timer_fired)
{
    if (timer_fired && looks_each_second(c))
        c.command.poll_due = true;
    if (command_watch_take_signal())
        c.command.poll_due = true;
}

struct SendContext {
    Connection *c;
    int64_t now;
};

static bool send_line(void *context, const char *text)
{
    auto *s = static_cast<SendContext *>(context);
    return send_command(*s->c, text, s->now) != SendResult::queue_full;
}

void process_command_file(Connection &c, int64_t now)
{
    c.command.poll_due = false;
    SendContext context{&c, now};
    CommandFileTake r =
        take_command_file(c.command_path, c.command.lease_waits < kLeaseWaitMax, send_line, &context);
    switch (r.outcome) {
    case CommandFileTake::nothing:
        return;
    case CommandFileTake::unemptiable:
        // A file that cannot be emptied would send the same commands at every
        // poll, for ever: its commands are not sent, and that is said once.
        if (!c.command.unemptiable_reported)
            log_line(c, now, "command file %s can be read but not emptied (%s): its commands are not sent\n",
                     c.command_path, strerror(r.err));
        c.command.unemptiable_reported = true;
        return;
    case CommandFileTake::busy:
        // Try again at a later tick; after a few tries go on without the lease.
        c.command.unemptiable_reported = false;
        c.command.lease_waits++;
        return;
    case CommandFileTake::taken:
        c.command.unemptiable_reported = false;
        c.command.lease_waits = 0;
        if (r.err != 0)
            log_line(c, now, "failed to empty command file %s: %s\n", c.command_path, strerror(r.err));
        if (r.stopped)
            c.command.poll_due = true;  // the rest goes once the queue has drained
        return;
    }
}
