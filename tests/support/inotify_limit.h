// SPDX-License-Identifier: Apache-2.0
// A server started with fewer inotify resources than the machine grants, to
// reach its fallbacks: the process moves into a user namespace of its own,
// whose per-user inotify limits it may then lower. Needs root (root is
// mapped to root) and a kernel that allows user namespaces.
#pragma once

namespace tracker {

// The per-user inotify limits of a user namespace, under /proc/sys/user.
constexpr const char *kMaxInotifyWatches = "/proc/sys/user/max_inotify_watches";
constexpr const char *kMaxInotifyInstances = "/proc/sys/user/max_inotify_instances";

// Moves the calling process into a user namespace of its own and writes value
// to the limit (one of the paths above). System calls only, so it may run
// between a fork and an exec (ServerOptions::before_exec). False when any
// step failed.
bool limit_inotify(const char *limit, const char *value);
// Whether limit_inotify succeeds here, tried in a child process.
bool can_limit_inotify(const char *limit, const char *value);

} // namespace tracker
