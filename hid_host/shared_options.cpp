#include "shared_options.h"

#include <cstdlib>
#include <cstring>

static constexpr int MAX_TIMEOUT_S = 24 * 60 * 60;

// One to four hexadecimal digits, and nothing else, up to end.
static bool parse_hex16(const char *text, const char *end, std::uint16_t *value) {
    long digits = end - text;
    if (digits < 1 || digits > 4)
        return false;
    unsigned result = 0;
    for (const char *c = text; c < end; ++c) {
        const char *hex = "0123456789abcdef";
        const char *at = std::strchr(hex, *c >= 'A' && *c <= 'F' ? *c - 'A' + 'a' : *c);
        if (*c == '\0' || at == nullptr)
            return false;
        result = result << 4 | static_cast<unsigned>(at - hex);
    }
    *value = static_cast<std::uint16_t>(result);
    return true;
}

bool parse_usb_id(const char *text, std::uint16_t *vendor_id, std::uint16_t *product_id) {
    const char *colon = std::strchr(text, ':');
    return colon != nullptr && parse_hex16(text, colon, vendor_id) &&
           parse_hex16(colon + 1, colon + std::strlen(colon), product_id);
}

bool parse_timeout(const char *text, int *seconds) {
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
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
