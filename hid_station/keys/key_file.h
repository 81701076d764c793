// Reading a file of keys into the pool: one key a line, hexadecimal, either the key itself or
// the key as its supplier sealed it to the pool's public key. The file is read through fixed
// buffers, wiped once read, and streamed into the database: no key of it stays in memory.
#pragma once

#include "keys/seal.h"
#include "record/store.h"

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

// Imports the file's keys into the pool as one batch (its number in *batch), all or none,
// sealing hexadecimal keys as they come in and opening sealed ones to check them; or, with check,
// makes every one of those checks and adds nothing. Returns the number of keys, or -1 (printed,
// naming the line) when the file can't be read, a line is no key, a key comes twice or is
// already in the pool.
long long import_key_file(KeyStore *store, const PoolSecret *secret, const char *path, KeyForm form,
                          bool check, const char *now, long long *batch);
