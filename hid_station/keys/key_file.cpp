/*
 * Checks one line of a key file in steps, trimming its ends, then testing its digits, their count
 * and the length its form allows, and decodes only a line that passed them all, so bytes stays
 * untouched for a blank or malformed one.
 */
#include "keys/key_file.h"

#include "common/hex.h"

KeyLine parse_key_line(std::string_view line, KeyForm form, std::uint8_t *bytes, int *size,
                       const char **why) {
    *size = 0;
    std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return KeyLine::BLANK;
    // For " 0a1b\r" the start is 1 and the last digit is at 4, so 4 + 1 - 1 = 4 characters remain:
    // "0a1b".
    std::string_view hex = line.substr(start, line.find_last_not_of(" \t\r") + 1 - start);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        *why = "not hexadecimal";
        return KeyLine::MALFORMED;
    }
    if (hex.size() % 2 != 0) {
        *why = "an odd number of hexadecimal digits";
        return KeyLine::MALFORMED;
    }
    // At least 1 here, as the trimmed text is neither empty nor odd in length.
    std::size_t count = hex.size() / 2;
    if (form == KeyForm::HEX && count > static_cast<std::size_t>(KEY_PAYLOAD_MAX)) {
        *why = "longer than 510 bytes";
        return KeyLine::MALFORMED;
    }
    if (form == KeyForm::SEALED && count < static_cast<std::size_t>(SUPPLIED_BOX_MIN)) {
        *why = "too short for a sealed key";
        return KeyLine::MALFORMED;
    }
    if (form == KeyForm::SEALED && count > static_cast<std::size_t>(SUPPLIED_BOX_MAX)) {
        *why = "longer than a sealed key of 510 bytes";
        return KeyLine::MALFORMED;
    }
    *size = decode_hex(hex.data(), hex.size(), bytes, KEY_LINE_BYTES_MAX);
    return KeyLine::KEY;
}
