/*
 * Turns the text of the shared options into checked numbers, and getopt_long's failures into
 * reasons. The parsers report failure by returning false and leave the message to their caller.
 */
#include "shared_options.h"

#include <cstdlib>
#include <cstring>

static constexpr int MAX_TIMEOUT_S = 24 * 60 * 60;

bool parse_hex16(const char *text, std::size_t length, std::uint16_t *value) {
    // Eight digits are at most 32 bits, so result can't overflow before its range is checked.
    if (length == 0 || length > 8)
        return false;
    unsigned long result = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return false;
        // Each digit shifts the earlier ones up four bits: "1d6b" goes 0x1, 0x1d, 0x1d6, 0x1d6b.
        result = result << 4 | static_cast<unsigned long>(digit);
    }
    if (result > 0xffff)
        return false;
    *value = static_cast<std::uint16_t>(result);
    return true;
}

// One to four digits each.
static bool usb_id_field(const char *text, std::size_t length, std::uint16_t *value) {
    return length <= 4 && parse_hex16(text, length, value);
}

bool parse_usb_id(const char *text, std::uint16_t *vendor_id, std::uint16_t *product_id) {
    // Split at the first colon; a second one lands in the product field and fails there as no
    // digit. The vendor id is already written when the product id is refused.
    const char *colon = std::strchr(text, ':');
    return colon != nullptr &&
           usb_id_field(text, static_cast<std::size_t>(colon - text), vendor_id) &&
           usb_id_field(colon + 1, std::strlen(colon + 1), product_id);
}

bool parse_timeout(const char *text, int *seconds) {
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Rejects text without digits and text after them, such as "10s". An overflowing number comes
    // back as LONG_MAX or LONG_MIN, which the range refuses.
    if (end == text || *end != '\0' || value < 1 || value > MAX_TIMEOUT_S)
        return false;
    *seconds = static_cast<int>(value);
    return true;
}

const char *option_error(int code) {
    if (code == ':')
        return "option needs a value";
    // A known long option given "=VALUE" that it does not take leaves its code in optopt; an
    // unknown one leaves 0 there, and an unknown short one its letter.
    return optopt == OPTION_HELP || optopt >= OPTION_USB_ID ? "option takes no value"
                                                            : "unknown option";
}
