#include "station_args.h"

#include "shared_options.h"

#include <cstring>

enum StationOption : int {
    OPTION_DB = OPTION_OWN,
    OPTION_STATION,
    OPTION_SECRET_KEY,
    OPTION_SEALED,
    OPTION_JSON,
    OPTION_LISTEN,
    OPTION_TOKEN,
};

static constexpr auto LONG_OPTIONS = long_options(std::array{
    option{"db", required_argument, nullptr, OPTION_DB},
    option{"station", required_argument, nullptr, OPTION_STATION},
    option{"secret-key", required_argument, nullptr, OPTION_SECRET_KEY},
    option{"sealed", no_argument, nullptr, OPTION_SEALED},
    option{"json", no_argument, nullptr, OPTION_JSON},
    option{"listen", required_argument, nullptr, OPTION_LISTEN},
    option{"token", required_argument, nullptr, OPTION_TOKEN},
});
// Options go before or after the command word, taken in order whatever POSIXLY_CORRECT says.
static constexpr auto SHORT_OPTIONS = short_options('-');

struct CommandWord {
    const char *word;
    StationCommand command;
    int operands;
};

static constexpr CommandWord COMMANDS[] = {
    {"init", StationCommand::INIT, 0},
    {"import", StationCommand::IMPORT, 1},
    {"provision", StationCommand::PROVISION, 0},
    {"run", StationCommand::RUN, 0},
    {"status", StationCommand::STATUS, 0},
    {"export", StationCommand::EXPORT, 0},
    {"public-key", StationCommand::PUBLIC_KEY, 0},
    {"serve", StationCommand::SERVE, 0},
};

// The options that only some commands take, and what is said when another command gets one.
struct CommandOption {
    int code;
    StationCommand commands[2];
    const char *misplaced;
};

static constexpr CommandOption COMMAND_OPTIONS[] = {
    {OPTION_DEVICE, {StationCommand::PROVISION}, "-d is for provision"},
    {OPTION_USB_ID,
     {StationCommand::PROVISION, StationCommand::RUN},
     "--usb-id is for provision and run"},
    {OPTION_TIMEOUT,
     {StationCommand::PROVISION, StationCommand::RUN},
     "--timeout is for provision and run"},
    {OPTION_SEALED, {StationCommand::IMPORT}, "--sealed is for import"},
    {OPTION_JSON, {StationCommand::RUN}, "--json is for run"},
    {OPTION_LISTEN, {StationCommand::SERVE}, "--listen is for serve"},
};
static constexpr int COMMAND_OPTION_COUNT = static_cast<int>(std::size(COMMAND_OPTIONS));

// The command word and its operands, as collected from the command line.
struct Words {
    const char *word[2];
    int count;
};

static void add_word(Words *words, const char *word) {
    if (words->count < 2)
        words->word[words->count] = word;
    ++words->count;
}

// Reads one option (not help) into args. Returns 0, or -1 with the reason.
static int read_option(int code, const char *value, StationArgs *args, const char **error) {
    switch (code) {
    case OPTION_DB:
        args->db = value;
        return 0;
    case OPTION_STATION:
        args->station = value;
        return 0;
    case OPTION_SECRET_KEY:
        args->secret_key = value;
        return 0;
    case OPTION_SEALED:
        args->sealed = true;
        return 0;
    case OPTION_JSON:
        args->json = true;
        return 0;
    case OPTION_LISTEN:
        args->listen = value;
        return 0;
    case OPTION_TOKEN:
        args->token = value;
        return 0;
    default:
        return read_shared_option(code, value, args, error);
    }
}

// Checks the command word, its operand count, and that each option given belongs to it.
static int check_command(const Words *words, const bool given[], StationArgs *args,
                         const char **error) {
    if (words->count == 0) {
        *error = "no command given";
        return -1;
    }
    const CommandWord *command = nullptr;
    for (const CommandWord &each : COMMANDS)
        if (std::strcmp(words->word[0], each.word) == 0)
            command = &each;
    if (command == nullptr) {
        *error = "unknown command";
        return -1;
    }
    if (words->count - 1 != command->operands) {
        *error = "wrong number of operands";
        return -1;
    }
    args->command = command->command;
    if (command->operands == 1)
        args->key_file = words->word[1];
    for (int i = 0; i < COMMAND_OPTION_COUNT; ++i) {
        const CommandOption *option = &COMMAND_OPTIONS[i];
        if (given[i] && option->commands[0] != args->command &&
            option->commands[1] != args->command) {
            *error = option->misplaced;
            return -1;
        }
    }
    return 0;
}

int parse_station_args(int argc, char **argv, StationArgs *args, const char **error) {
    *args = StationArgs{};
    Words words = {};
    bool given[COMMAND_OPTION_COUNT] = {};
    optind = 0; // getopt_long starts afresh on every call
    int code = 0;
    while ((code = getopt_long(argc, argv, SHORT_OPTIONS.data(), LONG_OPTIONS.data(), nullptr)) !=
           -1) {
        if (code == OPTION_HELP) {
            args->command = StationCommand::HELP;
            return 0;
        }
        if (code == 1) { // a word that is no option, in its place
            add_word(&words, optarg);
            continue;
        }
        if (read_option(code, optarg, args, error) != 0)
            return -1;
        for (int i = 0; i < COMMAND_OPTION_COUNT; ++i)
            given[i] = given[i] || COMMAND_OPTIONS[i].code == code;
    }
    for (int at = optind; at < argc; ++at) // the words after "--"
        add_word(&words, argv[at]);
    return check_command(&words, given, args, error);
}
