/*
 * Turns raw bytes into JSON string literals by walking the text one UTF-8 sequence at a time:
 * utf8_length checks and measures the sequence at the front, and json_string copies, escapes or
 * replaces it, then moves on by that length.
 */
#include "common/json_text.h"

#include <cstdio>

// text must not be empty: its first byte is read before the size is looked at.
std::size_t utf8_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // 0x80 to 0xbf only continue a sequence, and 0xc0 and 0xc1 could only begin overlong forms, so
    // none of them may lead.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xc2 && lead <= 0xdf ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length == 0 || length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) > 0x9f) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) > 0x8f))
        return 0;
    return length;
}

std::string json_string(std::string_view text) {
    std::string json = "\"";
    for (std::size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        std::size_t length = utf8_length(text.substr(at));
        if (length == 0) {
            // Skipping a single byte lets the next valid character survive; a cut "\xe2\x82" at
            // the end gives two U+FFFD.
            json += "\\ufffd";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json.append(text.substr(at, length));
        }
        at += length;
    }
    return json + "\"";
}

std::string json_string_or_null(const char *text) {
    return text != nullptr ? json_string(text) : "null";
}
