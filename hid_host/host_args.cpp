#include "host_args.h"

#include "hid_reports.h"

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

// The command word and its operand, once the options are read.
static int parse_command(int argc, char **argv, int at, HostArgs *args, const char **error) {
    if (at >= argc) {
        *error = "no command given";
        return -1;
    }
    const char *word = argv[at];
    int operands = argc - at - 1;
    if (std::strcmp(word, "list") == 0 && operands == 0)
        args->command = HostCommand::LIST;
    else if (std::strcmp(word, "uuid") == 0 && operands == 0)
        args->command = HostCommand::UUID;
    else if (std::strcmp(word, "store-key") == 0 && operands == 1) {
        args->command = HostCommand::STORE_KEY;
        args->key_file = argv[at + 1];
    } else if (std::strcmp(word, "list") == 0 || std::strcmp(word, "uuid") == 0 ||
               std::strcmp(word, "store-key") == 0) {
        *error = "wrong number of operands";
        return -1;
    } else {
        *error = "unknown command";
        return -1;
    }
    return 0;
}

int parse_host_args(int argc, char **argv, HostArgs *args, const char **error) {
    *args = HostArgs{};
    args->vendor_id = DEFAULT_USB_VENDOR_ID;
    args->product_id = DEFAULT_USB_PRODUCT_ID;
    int at = 1;
    for (; at < argc && argv[at][0] == '-' && std::strcmp(argv[at], "-") != 0; ++at) {
        const char *option = argv[at];
        if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
            args->command = HostCommand::HELP;
            return 0;
        }
        if (std::strcmp(option, "--version") == 0) {
            args->command = HostCommand::VERSION;
            return 0;
        }
        bool takes_value = std::strcmp(option, "-d") == 0 || std::strcmp(option, "--usb-id") == 0 ||
                           std::strcmp(option, "--timeout") == 0;
        if (!takes_value) {
            *error = "unknown option";
            return -1;
        }
        if (at + 1 >= argc) {
            *error = "option needs a value";
            return -1;
        }
        const char *value = argv[++at];
        if (std::strcmp(option, "-d") == 0) {
            args->device = value;
        } else if (std::strcmp(option, "--usb-id") == 0) {
            if (!parse_usb_id(value, &args->vendor_id, &args->product_id)) {
                *error = "--usb-id wants VVVV:PPPP in hexadecimal";
                return -1;
            }
        } else if (!parse_timeout(value, &args->timeout_s)) {
            *error = "--timeout wants whole seconds, 1 to 86400";
            return -1;
        }
    }
    return parse_command(argc, argv, at, args, error);
}
