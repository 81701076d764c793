// The options every program of the HID link shares, declared once: which device, found by which
// USB ids, how long to wait for its reply, and help. Each reads its command line with
// getopt_long over the table below plus its own options.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <getopt.h>

// getopt_long's codes for the shared options. A tool numbers its own options from OPTION_OWN.
enum SharedOption : int {
    OPTION_DEVICE = 'd',
    OPTION_HELP = 'h',
    OPTION_USB_ID = 0x100,
    OPTION_TIMEOUT,
    OPTION_OWN,
};

inline constexpr option SHARED_OPTIONS[] = {
    {"help", no_argument, nullptr, OPTION_HELP},
    {"usb-id", required_argument, nullptr, OPTION_USB_ID},
    {"timeout", required_argument, nullptr, OPTION_TIMEOUT},
};

// A tool's getopt_long table: the shared options, its own, and the all-zero end.
template <std::size_t N>
constexpr std::array<option, std::size(SHARED_OPTIONS) + N + 1>
long_options(const std::array<option, N> &own) {
    std::array<option, std::size(SHARED_OPTIONS) + N + 1> all = {};
    std::size_t at = 0;
    for (const option &shared : SHARED_OPTIONS)
        all[at++] = shared;
    for (const option &each : own)
        all[at++] = each;
    return all;
}

// A tool's getopt_long short options: its ordering character ('+' stops at the first operand,
// '-' hands operands over in order), ':' so that a missing value is told apart from an unknown
// option and nothing is printed, then the shared short options.
inline constexpr std::array<char, 6> short_options(char ordering) {
    return {ordering, ':', OPTION_DEVICE, ':', OPTION_HELP, '\0'};
}

// Reads whole seconds, 1 to a day. Returns false when it is not that.
bool parse_timeout(const char *text, int *seconds);

// Reads length hexadecimal digits (1 to 8, leading zeros allowed) of a value of at most 16 bits.
// Returns false when they are not that.
bool parse_hex16(const char *text, std::size_t length, std::uint16_t *value);

// Reads "VVVV:PPPP" (hexadecimal, 1 to 4 digits each). Returns false when it is not that.
bool parse_usb_id(const char *text, std::uint16_t *vendor_id, std::uint16_t *product_id);

// The reason for getopt_long's '?' (an unknown option, or a value given to one that takes
// none) or ':' (an option without its value).
const char *option_error(int code);

// Reads one of the shared options with a value (-d, --usb-id, --timeout) into a tool's record:
// any record with the fields device, vendor_id, product_id and timeout_s. Returns 0, or -1 with
// the reason in *error (a static text).
template <typename Args>
int read_shared_option(int code, const char *value, Args *args, const char **error) {
    if (code == OPTION_DEVICE) {
        args->device = value;
    } else if (code == OPTION_USB_ID) {
        if (!parse_usb_id(value, &args->vendor_id, &args->product_id)) {
            *error = "--usb-id wants VVVV:PPPP in hexadecimal";
            return -1;
        }
    } else if (code == OPTION_TIMEOUT) {
        if (!parse_timeout(value, &args->timeout_s)) {
            *error = "--timeout wants whole seconds, 1 to 86400";
            return -1;
        }
    } else {
        *error = option_error(code);
        return -1;
    }
    return 0;
}
