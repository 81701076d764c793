// Hexadecimal text, both ways, in a time that tells nothing of the bytes: the same arithmetic for
// every digit, no table looked up by a key's byte, no branch on one (a key in the clear passes
// through here on its way in from a file, and a row's hash or signature on its way out).
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes length hexadecimal digits (either case) into out, at most max bytes. Returns the bytes,
// or -1 when the text is no such digits (an odd count, a character that is no digit, more than
// max bytes).
int decode_hex(const char *hex, std::size_t length, std::uint8_t *out, int max);

// Writes size bytes as 2 * size lowercase hexadecimal digits and the end into hex (hex_size at
// least 2 * size + 1). Returns false, writing nothing, when hex is too small.
bool encode_hex(const std::uint8_t *bytes, std::size_t size, char *hex, std::size_t hex_size);
