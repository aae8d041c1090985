// SPDX-License-Identifier: Apache-2.0
// The setup commands a tracker gets after its login when it has not reported
// lately, as the tests and benchmarks expect them on the wire.
#pragma once

#include "tracker_client.h"

#include <optional>
#include <string>
#include <vector>

namespace tracker {

// The command texts in their order; the SERVER command only when a host is set.
std::vector<std::string> setup_texts(const std::optional<std::string> &host, int port);
// Texts as server commands, one after the other.
Bytes server_commands(const std::vector<std::string> &texts);
// The whole answer to a login with serial 1 on a server without a host
// setting: the login reply, then the setup commands.
Bytes login_answer_with_setup();

} // namespace tracker
