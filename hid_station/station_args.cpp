#include "station_args.h"

#include "hid_reports.h"
#include "host_args.h"

#include <cstring>

static bool is(const char *word, const char *name) {
    return std::strcmp(word, name) == 0;
}

// The command word; its operand count is checked by the caller.
static StationCommand command_of(const char *word) {
    return is(word, "init")        ? StationCommand::INIT
           : is(word, "import")    ? StationCommand::IMPORT
           : is(word, "provision") ? StationCommand::PROVISION
           : is(word, "status")    ? StationCommand::STATUS
           : is(word, "export")    ? StationCommand::EXPORT
           : is(word, "serve")     ? StationCommand::SERVE
                                   : StationCommand::NONE;
}

// Reads one option and its value at argv[*at]. Returns 0, or -1 with the reason.
static int parse_option(int argc, char **argv, int *at, StationArgs *args, const char **error) {
    const char *option = argv[*at];
    if (!is(option, "--db") && !is(option, "--station") && !is(option, "-d") &&
        !is(option, "--usb-id") && !is(option, "--timeout") && !is(option, "--listen")) {
        *error = "unknown option";
        return -1;
    }
    if (*at + 1 >= argc) {
        *error = "option needs a value";
        return -1;
    }
    const char *value = argv[++*at];
    if (is(option, "--db"))
        args->db = value;
    else if (is(option, "--station"))
        args->station = value;
    else if (is(option, "-d"))
        args->device = value;
    else if (is(option, "--listen"))
        args->listen = value;
    else if (is(option, "--usb-id")) {
        if (!parse_usb_id(value, &args->vendor_id, &args->product_id)) {
            *error = "--usb-id wants VVVV:PPPP in hexadecimal";
            return -1;
        }
    } else if (!parse_timeout(value, &args->timeout_s)) {
        *error = "--timeout wants whole seconds, 1 to 86400";
        return -1;
    }
    return 0;
}

int parse_station_args(int argc, char **argv, StationArgs *args, const char **error) {
    *args = StationArgs{};
    args->vendor_id = DEFAULT_USB_VENDOR_ID;
    args->product_id = DEFAULT_USB_PRODUCT_ID;
    const char *words[3] = {};
    int count = 0;
    for (int at = 1; at < argc; ++at) {
        if (is(argv[at], "--help") || is(argv[at], "-h")) {
            args->command = StationCommand::HELP;
            return 0;
        }
        if (argv[at][0] == '-' && argv[at][1] != '\0') {
            if (parse_option(argc, argv, &at, args, error) != 0)
                return -1;
        } else if (count < 3) {
            words[count++] = argv[at];
        } else {
            *error = "too many operands";
            return -1;
        }
    }
    if (count == 0) {
        *error = "no command given";
        return -1;
    }
    args->command = command_of(words[0]);
    int operands = args->command == StationCommand::IMPORT ? 1 : 0;
    if (args->command == StationCommand::NONE) {
        *error = "unknown command";
        return -1;
    }
    if (count - 1 != operands) {
        *error = "wrong number of operands";
        return -1;
    }
    if (args->command == StationCommand::IMPORT)
        args->key_file = words[1];
    bool device_options = args->device != nullptr || args->timeout_s != 0 ||
                          args->vendor_id != DEFAULT_USB_VENDOR_ID ||
                          args->product_id != DEFAULT_USB_PRODUCT_ID;
    if (device_options && args->command != StationCommand::PROVISION) {
        *error = "-d, --usb-id and --timeout are for provision";
        return -1;
    }
    if (std::strcmp(args->listen, StationArgs{}.listen) != 0 &&
        args->command != StationCommand::SERVE) {
        *error = "--listen is for serve";
        return -1;
    }
    return 0;
}
