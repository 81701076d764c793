#include "host_args.h"

#include <cstring>

enum HostOption : int { OPTION_VERSION = OPTION_OWN };

static constexpr auto LONG_OPTIONS =
    long_options(std::array{option{"version", no_argument, nullptr, OPTION_VERSION}});
// Options come before the command word: what follows it is its operand, even a "-" (standard
// input) or a file whose name begins with '-'.
static constexpr auto SHORT_OPTIONS = short_options('+');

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
    optind = 0; // getopt_long starts afresh on every call
    int code = 0;
    while ((code = getopt_long(argc, argv, SHORT_OPTIONS.data(), LONG_OPTIONS.data(), nullptr)) !=
           -1) {
        if (code == OPTION_HELP || code == OPTION_VERSION) {
            args->command = code == OPTION_HELP ? HostCommand::HELP : HostCommand::VERSION;
            return 0;
        }
        if (read_shared_option(code, optarg, args, error) != 0)
            return -1;
    }
    return parse_command(argc, argv, optind, args, error);
}
