// SPDX-License-Identifier: Apache-2.0
// Signals that a process takes only while it waits. They stay blocked
// everywhere else, so that none arrives between a look at its flag and the
// wait that would sleep through it.
#pragma once

#include <csignal>
#include <initializer_list>

// Blocks signals; wait_mask becomes the mask in force before, with them let
// through, for ppoll to wait with.
inline void block_but_in_wait(std::initializer_list<int> signals, sigset_t &wait_mask)
{
    sigset_t block;
    sigemptyset(&block);
    for (int s : signals)
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    for (int s : signals)
        sigdelset(&wait_mask, s);
}
