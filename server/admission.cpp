// SPDX-License-Identifier: Apache-2.0
// The limits a new connection must pass and the ring of admitted
// connections waiting for their child.
#include "admission.h"

#include "parent_memory.h"
#include "peer_names.h"
#include "server_metrics.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

bool admission_start(Admission &a)
{
    // A storm holds many accepted connections at once: the soft limit on
    // open descriptors goes up to the hard one, which the service manager or
    // the administrator set.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    long total = settings().max_connections;
    a.total = total == 0 || total > kMaxTrackedConnections ? kMaxTrackedConnections : total;
    a.per_source = settings().max_per_source;
    a.ring = static_cast<Admitted *>(parent_only_pages(kAdmittedMax * sizeof(Admitted)));
    a.capacity = a.ring != nullptr ? kAdmittedMax : 0;
    if (a.ring == nullptr)
        fprintf(stderr, "no memory for the queue of accepted connections\n");
    return a.ring != nullptr;
}

bool admission_open(Admission &a, size_t waiting)
{
    bool full = child_table_count() + waiting >= static_cast<size_t>(a.total);
    if (full && !a.at_limit) {
        printf("connection limit of %ld reached: new connections wait\n", a.total);
        count_add(server_counters().limit_reached);
    }
    else if (!full && a.at_limit)
        printf("below the connection limit of %ld again: accepting\n", a.total);
    a.at_limit = full;
    return !full;
}

bool admission_has_room(const Admission &a, size_t waiting) { return a.count + waiting < a.capacity; }

void set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        fprintf(stderr, "Failed to get flags for file descriptor %d: %s\n", fd, strerror(errno));
        exit(1);
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "Failed to set flags for file descriptor %d: %s\n", fd, strerror(errno));
        exit(1);
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
        fprintf(stderr, "Failed to set keepalive\n");
        return;
    }
    printf("SO_KEEPALIVE set on socket\n");
}

void admit(Admission &a, const Arrival &arrival)
{
    char text[kProxyAddressTextMax] = "";
    proxy_address_text(arrival.peer, text, sizeof text);
    char host[kNameMax] = "";
    peer_name(arrival.peer, host, sizeof host);
    printf("Incoming connection accepted from %s[%s]\n", host, text);
    SourceKey source = source_key_of(arrival.peer);
    if (a.per_source > 0 && child_table_from(source) >= static_cast<size_t>(a.per_source)) {
        // An IPv6 tracker counts by its /64 (see child_table.h), which the
        // line says, so that an operator does not look for the address alone.
        const auto *v6 = reinterpret_cast<const in6_addr *>(arrival.peer.addr);
        if (arrival.peer.family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(v6))
            printf("connection from %s closed: %ld connections from its /64 already\n", text, a.per_source);
        else
            printf("connection from %s closed: %ld connections from that address already\n", text, a.per_source);
        count_refused(Refusal::per_source_limit);
        close(arrival.fd);
        return;
    }
    set_nonblock(arrival.fd);
    // The callers leave a place in the ring and the limits keep the table of
    // children from filling; should either be full, the connection is closed.
    if (a.count < a.capacity && child_table_reserve(source)) {
        a.ring[(a.head + a.count) % a.capacity] = Admitted{arrival.fd, source, arrival.peer};
        a.count++;
    } else {
        close(arrival.fd);
    }
}

bool admission_next(Admission &a, Admitted &out)
{
    if (a.count == 0)
        return false;
    out = a.ring[a.head];
    a.head = (a.head + 1) % a.capacity;
    a.count--;
    return true;
}

void admission_forked(Admission &a, const Admitted &admitted, pid_t pid, int err)
{
    if (pid < 0 || !child_table_add_reserved(pid, admitted.source))
        child_table_unreserve(admitted.source);
    if (pid >= 0)
        return;
    a.fork_failures++;
    count_add(server_counters().fork_failures);
    int64_t now = clock_mono_ms();
    if (a.fork_failure_said_ms != INT64_MIN && now - a.fork_failure_said_ms < 1000)
        return;
    a.fork_failure_said_ms = now;
    printf("cannot start a process for a connection: %s; connection closed (%llu so far)\n", strerror(err),
           static_cast<unsigned long long>(a.fork_failures));
}
