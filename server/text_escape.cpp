// SPDX-License-Identifier: Apache-2.0
// Escaping tracker text for the device files, so that every stored line is
// one line beginning with the server's stamp.
#include "text_escape.h"

size_t escape_byte(uint8_t b, char *out)
{
    static const char hex[] = "0123456789abcdef";
    char named = b == '\\' ? '\\' : b == '\r' ? 'r' : b == '\n' ? 'n' : b == '\t' ? 't' : '\0';
    if (named != '\0') {
        out[0] = '\\';
        out[1] = named;
        return 2;
    }
    if (b < 0x20 || b == 0x7F) {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = hex[b >> 4];
        out[3] = hex[b & 0x0F];
        return 4;
    }
    out[0] = static_cast<char>(b);
    return 1;
}

size_t escape_text(const uint8_t *in, size_t len, char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        n += escape_byte(in[i], out + n);
    out[n] = '\0';
    return n;
}
