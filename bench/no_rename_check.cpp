// SPDX-License-Identifier: Apache-2.0
// Linked with the server's main into tracker_server_no_rename_check: the
// server without the look at each device file's name before an append, so
// that ingest_bench --compare can weigh that look.
#include "device_files.h"

[[maybe_unused]] static const bool kRenameCheckOff = (device_files_follow_renames = false, true);
