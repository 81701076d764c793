#include "station_args.h"

#include "shared_options.h"

#include <algorithm>
#include <climits>
#include <cstring>

enum StationOption : int {
    OPTION_DB = OPTION_OWN,
    OPTION_STATION,
    OPTION_SECRET_KEY,
    OPTION_SEALED,
    OPTION_CHECK,
    OPTION_JSON,
    OPTION_LISTEN,
    OPTION_ALLOW_HOST,
    OPTION_TOKEN,
    OPTION_SIGNED,
    OPTION_FILE,
    OPTION_AGAINST,
    OPTION_BUFFER,
    OPTION_LEASE,
    OPTION_CONFIG,
    OPTION_POOL_KEY,
    OPTION_PROGRESS,
    OPTION_EVERY_ROW,
};

static constexpr auto LONG_OPTIONS = long_options(std::array{
    option{"db", required_argument, nullptr, OPTION_DB},
    option{"station", required_argument, nullptr, OPTION_STATION},
    option{"secret-key", required_argument, nullptr, OPTION_SECRET_KEY},
    option{"sealed", no_argument, nullptr, OPTION_SEALED},
    option{"check", no_argument, nullptr, OPTION_CHECK},
    option{"json", no_argument, nullptr, OPTION_JSON},
    option{"listen", required_argument, nullptr, OPTION_LISTEN},
    option{"allow-host", required_argument, nullptr, OPTION_ALLOW_HOST},
    option{"token", required_argument, nullptr, OPTION_TOKEN},
    option{"signed", no_argument, nullptr, OPTION_SIGNED},
    option{"file", required_argument, nullptr, OPTION_FILE},
    option{"against", required_argument, nullptr, OPTION_AGAINST},
    option{"buffer", required_argument, nullptr, OPTION_BUFFER},
    option{"lease", required_argument, nullptr, OPTION_LEASE},
    option{"config", required_argument, nullptr, OPTION_CONFIG},
    option{"pool-key", required_argument, nullptr, OPTION_POOL_KEY},
    option{"progress", no_argument, nullptr, OPTION_PROGRESS},
    option{"every-row", no_argument, nullptr, OPTION_EVERY_ROW},
});
// Options go before or after the command word, taken in order whatever POSIXLY_CORRECT says.
static constexpr auto SHORT_OPTIONS = short_options('-');

// The commands, each with its usage: the synopsis (after the options every command takes), then
// what it does and its own options, as --help prints them.
struct CommandWord {
    const char *word;
    StationCommand command;
    int operands;
    const char *synopsis;
    const char *text;
};

static constexpr CommandWord COMMANDS[] = {
    {"init", StationCommand::INIT, 0, "init",
     "create the pool (and its secret key file, when there is none), or move a pool\n"
     "of an older hid_station into this one's layout (sealing the keys of one kept in\n"
     "the clear); this station (--station) is enrolled with the pool's secret key;\n"
     "prints the pool's signing key (as pool-key does)\n"},
    {"import", StationCommand::IMPORT, 1, "import [--sealed] [--check] [--progress] FILE",
     "add the file's keys to the pool as one batch: one key a line, hexadecimal, 1 to\n"
     "510 bytes each; any bad line or a key already in the pool (retired ones too)\n"
     "refuses the whole file, naming the line; the last line printed is the batch's\n"
     "number alone\n"
     "  --sealed          each line a key sealed to the pool's public key (crypto_box_seal)\n"
     "  --check           check every line as import would, against the pool too, and\n"
     "                    add nothing\n"
     "  --progress        how far the file is read, on standard error, a line every 5 s\n"
     "                    (for a log; a terminal is shown one line updated in place)\n"},
    {"retire", StationCommand::RETIRE, 1, "retire BATCH",
     "take the batch's free keys out of use for good: none is given to a chip or\n"
     "imported again; its keys bound to chips stay theirs\n"},
    {"provision", StationCommand::PROVISION, 0,
     "provision [-d PATH] [--usb-id VVVV:PPPP] [--timeout SECONDS] [--buffer FILE [--lease N]]",
     "give the connected device its chip's key and store it there\n"
     "  -d PATH, --usb-id VVVV:PPPP, --timeout SECONDS   as hid_host takes them\n"
     "  --buffer FILE     keep a lease of the pool's keys in FILE (SQLite, made when\n"
     "                    missing, mode 0600) and provision from it, the record\n"
     "                    uploaded after the device, or later while the pool is out\n"
     "                    of reach\n"
     "  --lease N         the keys the lease keeps (default 64), topped up under half\n"},
    {"run", StationCommand::RUN, 0,
     "run [--usb-id VVVV:PPPP] [--timeout SECONDS] [--json] [--buffer FILE [--lease N]]",
     "provision each device present and each one plugged in, all at once, once per\n"
     "plug; one line per event; SIGINT or SIGTERM stops after the devices in progress\n"
     "  --json            one JSON object a line\n"
     "  --buffer FILE     as for provision: the lease topped up and the record uploaded\n"
     "                    in the background; a clean stop gives the unused keys back\n"
     "  --lease N         as for provision\n"},
    {"sync", StationCommand::SYNC, 0, "sync --buffer FILE",
     "upload the buffer's journal rows waiting for the pool, with the bindings and\n"
     "stores they tell of (twice changes nothing); exit 0 when nothing is left to\n"
     "upload\n"},
    {"release", StationCommand::RELEASE, 0, "release --buffer FILE | release --station NAME",
     "with --buffer: upload what waits, then give the buffer's unused keys back to the\n"
     "pool; without: free every key leased to the station NAME (one that never comes\n"
     "back: its buffer must not be used again; needs the pool's secret key)\n"},
    {"status", StationCommand::STATUS, 0, "status [--json]",
     "keys free, assigned, stored; devices provisioned; failures; then each batch's\n"
     "keys free, bound and stored\n"
     "  --json            all of it as one JSON object, the leases and conflicts too\n"},
    {"export", StationCommand::EXPORT, 0, "export [--progress] [--signed]",
     "the record as CSV (never the keys):\n"
     "chip_id,key_number,state,assigned_at,stored_at,station,batch\n"
     "  --progress        as for import: the rows written\n"
     "  --signed          the journal as JSON lines instead: the stations and their public\n"
     "                    keys, then every row signed by its station, chained in its\n"
     "                    order; what verify --file checks offline\n"},
    {"verify", StationCommand::VERIFY, 0,
     "verify [--file RECORD] [--against OLDER] [--pool-key KEY] [--every-row] [--progress]",
     "check every station's chain of signed journal rows from the pool's signing key:\n"
     "a station counts only as a row signed by it enrolled it, with the key that row\n"
     "gives, until a row signed by it revokes it; exit 0 when all hold, 4 naming each\n"
     "bad station and row (station, row) and what is wrong: edited, missing, out of\n"
     "order, duplicated, signed by another key, from a station not enrolled or revoked\n"
     "before it\n"
     "  --file RECORD     check a signed export (export --signed) instead: no database\n"
     "  --against OLDER   and that every row of an older signed export is still there,\n"
     "                    unchanged (the newest ones too)\n"
     "  --pool-key KEY    the pool's signing key as pool-key printed it where the pool\n"
     "                    was made (64 hexadecimal digits); without it, verify says it\n"
     "                    trusted the record's own copy\n"
     "  --every-row       check every row's signature (by default a chain's newest\n"
     "                    signature proves the rows before it, each linked to the\n"
     "                    signature before it)\n"
     "  --progress        as for import: the rows checked\n"},
    {"public-key", StationCommand::PUBLIC_KEY, 0, "public-key",
     "the pool's public key, for a key supplier to seal keys to\n"},
    {"pool-key", StationCommand::POOL_KEY, 0, "pool-key",
     "the pool's signing key (Ed25519, 64 hexadecimal digits): the key of the\n"
     "station init enrolled, which signs every enrolment and revocation; a station\n"
     "pins it, an auditor checks the record from it\n"},
    {"heads", StationCommand::HEADS, 0, "heads",
     "a checkpoint for an auditor to keep: the pool's signing key and each station's\n"
     "key and chain head (its last row's seq and hash), as one JSON object; verify\n"
     "--against it later names any row since taken away or changed up to there, and\n"
     "any station's key changed\n"},
    {"station-key", StationCommand::STATION_KEY, 0, "station-key [--pool-key HEX]",
     "make this station's secret key file (--secret-key FILE; with --token, wrapped by\n"
     "the token) when it has none, never overwriting one, and print its public key\n"
     "(64 hexadecimal digits) to enroll it with; needs no database\n"
     "  --pool-key HEX    pin the pool's signing key (as pool-key prints it where the\n"
     "                    pool's secret key is) in FILE.pin beside the secret, mode 0600:\n"
     "                    provision, run and sync refuse to work without it\n"},
    {"enroll", StationCommand::ENROLL, 2, "enroll NAME PUBLIC_KEY",
     "enroll the station NAME with the public key its station-key printed: every\n"
     "batch's data key and the pool's tag key are sealed to it (needs the pool's\n"
     "secret key)\n"},
    {"revoke", StationCommand::REVOKE, 1, "revoke NAME",
     "revoke the station NAME for good: its grants are deleted, its record stays (needs\n"
     "the pool's secret key)\n"},
    {"stations", StationCommand::STATIONS, 0, "stations [--json]",
     "each station: name, public key, enrolled at, revoked at (or -), one a line\n"
     "  --json            one JSON array, with whether each station runs (online) and\n"
     "                    its last heartbeat (last_seen)\n"},
    {"serve", StationCommand::SERVE, 0, "serve [--listen ADDRESS:PORT] [--allow-host NAME]...",
     "the line's dashboard: a web page of the pool, each station's devices per hour,\n"
     "each slot and the failures\n"
     "  --listen ADDRESS:PORT   default 127.0.0.1:8080: this PC only\n"
     "  --allow-host NAME       a name the page is reached by (its address always is)\n"},
    {"config", StationCommand::CONFIG, 0, "config",
     "the settings in force, each as NAME=VALUE with where it came from: the\n"
     "configuration file (FILE:LINE), the environment, the command line or the\n"
     "default; a password or PIN in them is shown as ***\n"},
};

static constexpr char USAGE_HEAD[] =
    "usage: hid_station [--config FILE] [--db DB] [--station NAME] [--secret-key FILE] "
    "[--token URI] ";
static constexpr char COMMON_OPTIONS[] =
    "  --db DB             an SQLite file (default station.db), or a postgresql:// URL for\n"
    "                      stations that share one pool (password in ~/.pgpass, not the URL)\n"
    "  --station NAME      this station's name on the record (default: the host name; for\n"
    "                      enroll, revoke, retire and import, the name init enrolled)\n"
    "  --secret-key FILE   this station's secret key (default station.key), readable by\n"
    "                      its owner only; the pool's for init, import, enroll, revoke\n"
    "  --token URI         the PKCS#11 token that keeps the secret key: FILE holds it\n"
    "                      wrapped by a key that never leaves the token (pkcs11:token=...\n"
    "                      ?module-path=...&pin-source=file:...)\n"
    "  --config FILE       the settings' file (default /etc/hid_station/station.conf, when\n"
    "                      there is one): NAME=VALUE lines; then the HID_STATION_*\n"
    "                      variables of the environment, then the options, each\n"
    "                      overriding the one before (hid_station config shows them)\n";
static constexpr char EXIT_STATUSES[] =
    "exit status: 0 done; 1 the agent did not store the key; 2 any other failure;\n"
    "3 no free key left; 4 verify found the record does not hold\n";

// A command's text, each line indented.
static std::string indented(const char *text, const char *indent) {
    std::string out;
    for (const char *line = text; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        out += indent;
        out.append(line, static_cast<std::size_t>(end - line + 1));
        line = end + 1;
    }
    return out;
}

std::string station_usage(StationCommand command) {
    for (const CommandWord &each : COMMANDS)
        if (each.command == command)
            return std::string(USAGE_HEAD) + each.synopsis + "\n\n" + indented(each.text, "") +
                   "\n(hid_station --help: the options every command takes, the exit statuses)\n";
    std::string all = std::string(USAGE_HEAD) +
                      "COMMAND\n       hid_station COMMAND --help   (that command alone)\n\n";
    for (const CommandWord &each : COMMANDS)
        all += std::string("  ") + each.synopsis + "\n" + indented(each.text, "      ");
    return all + "\n" + COMMON_OPTIONS + "\n" + EXIT_STATUSES;
}

// The options that only some commands take, and what is said when another command gets one.
struct CommandOption {
    int code;
    StationCommand commands[4];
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
    {OPTION_CHECK, {StationCommand::IMPORT}, "--check is for import"},
    {OPTION_PROGRESS,
     {StationCommand::IMPORT, StationCommand::EXPORT, StationCommand::VERIFY},
     "--progress is for import, export and verify"},
    {OPTION_JSON,
     {StationCommand::RUN, StationCommand::STATUS, StationCommand::STATIONS},
     "--json is for run, status and stations"},
    {OPTION_LISTEN, {StationCommand::SERVE}, "--listen is for serve"},
    {OPTION_ALLOW_HOST, {StationCommand::SERVE}, "--allow-host is for serve"},
    {OPTION_SIGNED, {StationCommand::EXPORT}, "--signed is for export"},
    {OPTION_FILE, {StationCommand::VERIFY}, "--file is for verify"},
    {OPTION_AGAINST, {StationCommand::VERIFY}, "--against is for verify"},
    {OPTION_EVERY_ROW, {StationCommand::VERIFY}, "--every-row is for verify"},
    {OPTION_POOL_KEY,
     {StationCommand::VERIFY, StationCommand::STATION_KEY},
     "--pool-key is for verify and station-key"},
    {OPTION_BUFFER,
     {StationCommand::PROVISION, StationCommand::RUN, StationCommand::SYNC,
      StationCommand::RELEASE},
     "--buffer is for provision, run, sync and release"},
    {OPTION_LEASE,
     {StationCommand::PROVISION, StationCommand::RUN},
     "--lease is for provision and run"},
};
static constexpr int COMMAND_OPTION_COUNT = static_cast<int>(std::size(COMMAND_OPTIONS));

// An option's name as it is typed: "--db", or "-d".
static std::string option_word(int code) {
    if (code == OPTION_DEVICE)
        return "-d";
    for (const option &each : LONG_OPTIONS)
        if (each.name != nullptr && each.val == code)
            return std::string("--") + each.name;
    return "";
}

StationDocs station_docs() {
    StationDocs docs;
    docs.usage_head = USAGE_HEAD;
    docs.common_options = COMMON_OPTIONS;
    docs.exit_statuses = EXIT_STATUSES;
    for (const CommandWord &each : COMMANDS) {
        CommandDoc command = {each.word, each.synopsis, each.text, {}};
        for (const CommandOption &own : COMMAND_OPTIONS)
            if (std::find(std::begin(own.commands), std::end(own.commands), each.command) !=
                std::end(own.commands))
                command.options.push_back(option_word(own.code));
        docs.commands.push_back(command);
    }
    for (const option &each : LONG_OPTIONS) {
        if (each.name == nullptr)
            continue;
        bool own =
            std::any_of(std::begin(COMMAND_OPTIONS), std::end(COMMAND_OPTIONS),
                        [&](const CommandOption &command) { return command.code == each.val; });
        OptionDoc doc = {option_word(each.val), each.has_arg == required_argument, !own};
        docs.options.push_back(doc);
    }
    docs.options.push_back(OptionDoc{"-d", true, false});
    return docs;
}

// The command word and its operands, as collected from the command line.
struct Words {
    const char *word[3];
    int count;
};

static void add_word(Words *words, const char *word) {
    if (words->count < 3)
        words->word[words->count] = word;
    ++words->count;
}

static bool parse_batch(const char *text, long long *batch);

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
    case OPTION_CHECK:
        args->check = true;
        return 0;
    case OPTION_PROGRESS:
        args->progress = true;
        return 0;
    case OPTION_JSON:
        args->json = true;
        return 0;
    case OPTION_ALLOW_HOST:
        if (args->allowed_host_count == MAX_ALLOWED_HOSTS) {
            *error = "at most 8 names with --allow-host";
            return -1;
        }
        args->allowed_hosts[args->allowed_host_count++] = value;
        return 0;
    case OPTION_LISTEN:
        args->listen = value;
        return 0;
    case OPTION_TOKEN:
        args->token = value;
        return 0;
    case OPTION_CONFIG:
        args->config = value;
        return 0;
    case OPTION_SIGNED:
        args->signed_record = true;
        return 0;
    case OPTION_FILE:
        args->record_file = value;
        return 0;
    case OPTION_AGAINST:
        args->against = value;
        return 0;
    case OPTION_EVERY_ROW:
        args->every_row = true;
        return 0;
    case OPTION_POOL_KEY:
        if (std::strlen(value) != 64 || std::strspn(value, "0123456789abcdef") != 64) {
            *error = "--pool-key wants the pool's signing key: 64 lowercase hexadecimal digits, "
                     "as pool-key prints it";
            return -1;
        }
        args->pool_key = value;
        return 0;
    case OPTION_BUFFER:
        args->buffer = value;
        return 0;
    case OPTION_LEASE:
        if (!parse_batch(value, &args->lease) || args->lease > 100000) {
            *error = "--lease wants a number of keys, 1 to 100000";
            return -1;
        }
        return 0;
    default:
        return read_shared_option(code, value, args, error);
    }
}

static const CommandWord *command_of(const char *word) {
    for (const CommandWord &each : COMMANDS)
        if (std::strcmp(word, each.word) == 0)
            return &each;
    return nullptr;
}

// Reads a batch's number: decimal digits, 1 or more. Returns false when it is not that.
static bool parse_batch(const char *text, long long *batch) {
    long long value = 0;
    for (const char *digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || value > (LLONG_MAX - 9) / 10)
            return false;
        value = value * 10 + (*digit - '0');
    }
    *batch = value;
    return value > 0;
}

// Checks the command word, its operand count, and that each option given belongs to it.
static int check_command(const Words *words, const bool given[], StationArgs *args,
                         const char **error) {
    if (words->count == 0) {
        *error = "no command given";
        return -1;
    }
    const CommandWord *command = command_of(words->word[0]);
    if (command == nullptr) {
        *error = "unknown command";
        return -1;
    }
    if (words->count - 1 != command->operands) {
        *error = "wrong number of operands";
        return -1;
    }
    args->command = command->command;
    if (args->command == StationCommand::IMPORT)
        args->key_file = words->word[1];
    if (args->command == StationCommand::ENROLL || args->command == StationCommand::REVOKE)
        args->enrolled = words->word[1];
    if (args->command == StationCommand::ENROLL)
        args->enrolled_key = words->word[2];
    if ((args->command == StationCommand::SYNC ||
         (args->command == StationCommand::RELEASE && args->station == nullptr)) &&
        args->buffer == nullptr) {
        *error = args->command == StationCommand::SYNC
                     ? "sync wants --buffer FILE"
                     : "release wants --buffer FILE or --station NAME";
        return -1;
    }
    if (args->command == StationCommand::RETIRE && !parse_batch(words->word[1], &args->batch)) {
        *error = "retire wants a batch's number";
        return -1;
    }
    for (int i = 0; i < COMMAND_OPTION_COUNT; ++i) {
        const CommandOption *option = &COMMAND_OPTIONS[i];
        if (given[i] && std::find(std::begin(option->commands), std::end(option->commands),
                                  args->command) == std::end(option->commands)) {
            *error = option->misplaced;
            return -1;
        }
        if (given[i] && option->code == OPTION_LEASE && args->buffer == nullptr) {
            *error = "--lease wants --buffer FILE, where the lease is kept";
            return -1;
        }
    }
    return 0;
}

void scan_station_line(int argc, char **argv, ScannedLine *line) {
    *line = ScannedLine{};
    optind = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, SHORT_OPTIONS.data(), LONG_OPTIONS.data(), nullptr)) !=
           -1) {
        if (code == 1 && line->command == nullptr)
            line->command = optarg;
        if (code == OPTION_CONFIG)
            line->config = optarg;
        if (code == OPTION_DEVICE)
            line->given.push_back("device");
        for (const option &each : LONG_OPTIONS)
            if (each.name != nullptr && each.val == code)
                line->given.push_back(each.name);
    }
    if (line->command == nullptr && optind < argc)
        line->command = argv[optind];
}

int parse_station_args(int argc, char **argv, StationArgs *args, const char **error) {
    *args = StationArgs{};
    Words words = {};
    bool given[COMMAND_OPTION_COUNT] = {};
    optind = 0; // getopt_long starts afresh on every call
    int code = 0;
    bool help = false;
    const char *first_error = nullptr;
    while ((code = getopt_long(argc, argv, SHORT_OPTIONS.data(), LONG_OPTIONS.data(), nullptr)) !=
           -1) {
        if (code == OPTION_HELP) {
            help = true;
            continue;
        }
        if (code == 1) { // a word that is no option, in its place
            add_word(&words, optarg);
            continue;
        }
        if (read_option(code, optarg, args, error) != 0 && first_error == nullptr)
            first_error = *error;
        for (int i = 0; i < COMMAND_OPTION_COUNT; ++i)
            given[i] = given[i] || COMMAND_OPTIONS[i].code == code;
    }
    for (int at = optind; at < argc; ++at) // the words after "--"
        add_word(&words, argv[at]);
    if (help) {
        // Help, whatever else is on the line: the command's, when a command is named.
        const CommandWord *command = words.count > 0 ? command_of(words.word[0]) : nullptr;
        if (words.count > 0 && command == nullptr) {
            *error = "unknown command";
            return -1;
        }
        args->command = StationCommand::HELP;
        args->help_for = command != nullptr ? command->command : StationCommand::NONE;
        return 0;
    }
    if (first_error != nullptr) {
        *error = first_error;
        return -1;
    }
    return check_command(&words, given, args, error);
}
