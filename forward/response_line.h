// SPDX-License-Identifier: Apache-2.0
// A stored answer to a command (a line of <IMEI>.command-output.txt) read
// back and made the message published on <prefix>/<IMEI>/response.
#pragma once

#include <cstddef>
#include <string>

// The server stores the tracker's text escaped (a byte becomes at most four
// characters) after a stamp and a comma; a line longer than this is none
// the server wrote.
constexpr size_t kResponseLineMax = 16384;

// True when name is "<16 upper-case hex digits>.command-output.txt"; imei
// (17 characters with the NUL) is then filled.
bool response_file_name(const char *name, char *imei);

// The message for one line (without its line end):
//   {"_type":"response","tst":1714979289,"text":"Battery:4.12V,...","line":"2024-05-06T07:08:09Z,Battery:..."}
// text is the tracker's answer with the server's escapes undone (\\, \r,
// \n, \t, \xhh). Returns false, out untouched, when the line is no stored
// answer: no valid stamp and comma first, or longer than kResponseLineMax.
bool response_to_json(const char *line, size_t len, std::string &out);
