// SPDX-License-Identifier: Apache-2.0
// libFuzzer's entry, compiled once per target with FUZZ_ENTRY naming the
// target's function.
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return FUZZ_ENTRY(data, size); }
