// SPDX-License-Identifier: Apache-2.0
// Publishing the presence file at a login and holding its lock.
#include "presence.h"

#include "device_files.h"
#include "device_names.h"
#include "presence_record.h"
#include "proxy_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void presence_reset(Presence &p)
{
    p.fd = -1;
    p.port = 0;
    p.address[0] = '\0';
    p.failing = false;
}

void presence_set_peer(Presence &p, const ProxyAddress &peer)
{
    p.address[0] = '\0';
    p.port = 0;
    if (proxy_address_text(peer, p.address, sizeof p.address))
        p.port = peer.port;
    else
        p.address[0] = '\0';
}

size_t presence_format(const Presence &p, int64_t since, long pid, char *out, size_t size)
{
    return presence_write(out, size, since, p.address, static_cast<unsigned>(p.port), pid);
}

void presence_withdraw(Presence &p)
{
    if (p.fd >= 0)
        close(p.fd);  // the lock goes with the descriptor
    p.fd = -1;
}

static void say_failure(Presence &p, const char *path, int err)
{
    if (!p.failing)
        fprintf(stderr, "cannot publish presence %s: %s\n", path, strerror(err));
    p.failing = true;
}

bool presence_publish(Presence &p, const char *imei, int64_t now)
{
    presence_withdraw(p);
    char text[kPresenceTextMax];
    size_t len = presence_format(p, now, static_cast<long>(getpid()), text, sizeof text);
    char path[kShownPathMax];
    char tmp[kShownPathMax + 32];
    device_file_path(path, sizeof path, imei, device_file_kind::presence);
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, static_cast<long>(getpid()));
    // No sync: the file describes a live process, and after a power cut no
    // process and no lock is left for it to describe.
    int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        say_failure(p, path, errno);
        return false;
    }
    // An open-file-description lock: it stays for as long as this descriptor
    // is open, whatever else the process opens and closes (a classic record
    // lock would go when any descriptor of the file is closed), and goes with
    // the process. A reader's F_OFD_GETLK (or F_GETLK) finds it without
    // taking a lock itself. It is never asked to wait, since the file was
    // created just now and nobody else locks it.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int err = 0;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0)
        err = errno;
    else {
        ssize_t n = write(fd, text, len);
        if (n < 0 || static_cast<size_t>(n) != len)
            err = n < 0 ? errno : ENOSPC;
    }
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp);
        close(fd);
        say_failure(p, path, err);
        return false;
    }
    p.fd = fd;
    p.failing = false;
    return true;
}
