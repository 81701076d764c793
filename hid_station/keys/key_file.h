// A line of a file of keys for the pool: one key a line, hexadecimal, either the key itself or the
// key as its supplier sealed it to the pool's public key. (The import that reads the file and
// streams its keys into the record is commands/import_file.h.)
#pragma once

#include "keys/seal.h"

#include <cstdint>
#include <string_view>

enum class KeyForm { HEX, SEALED };
enum class KeyLine { KEY, BLANK, MALFORMED };

// The most bytes a line decodes to.
inline constexpr int KEY_LINE_BYTES_MAX = SUPPLIED_BOX_MAX;

// Reads one line into bytes (KEY_LINE_BYTES_MAX): its hexadecimal digits, 1 to 510 bytes of key
// or a sealed box of such a key. Returns what the line is, with the byte count in *size, or why
// it is no key (a static text that never shows the line's bytes). Blank lines are allowed;
// spaces and a "\r" at the ends are not part of the key.
KeyLine parse_key_line(std::string_view line, KeyForm form, std::uint8_t *bytes, int *size,
                       const char **why);
