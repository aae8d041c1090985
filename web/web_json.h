// SPDX-License-Identifier: Apache-2.0
// JSON text for the pages. Everything in it may come from a tracker or a
// file, so strings are escaped beyond what JSON needs: < > & and the line
// separators too, so that no text can end a script or read as markup even
// where a page were to put it in the wrong place.
#pragma once

#include <string>
#include <string_view>

// Appends text as a JSON string, quotes included; bytes that are not UTF-8
// become U+FFFD.
void json_string(std::string &out, std::string_view text);
