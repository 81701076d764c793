// hid_station: gives every chip a key of its own from a pool, once, and keeps the record of
// which chip got which key, when and where. Here the command line and the settings are read,
// what the command needs is held, and the command is dispatched (commands/).
#include "commands/commands.h"
#include "common/clock.h"
#include "common/station_name.h"
#include "dashboard/serve.h"
#include "dashboard/status_json.h"
#include "keys/seal.h"
#include "keys/secret_memory.h"
#include "keys/token.h"
#include "line/lease_keeper.h"
#include "line/provision.h"
#include "line/run.h"
#include "messages.h"
#include "record/journal/verify.h"
#include "record/lease/lease.h"
#include "record/store.h"
#include "settings.h"
#include "station_args.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

// Whether the command seals keys or grants them, or changes the pool (journaled, signed by the
// pool's holder): then it needs the pool's secret key.
// (release --station NAME frees another station's lease: the holder's.)
static bool needs_pool_secret(const StationArgs *args) {
    StationCommand command = args->command;
    return command == StationCommand::IMPORT || command == StationCommand::ENROLL ||
           command == StationCommand::REVOKE || command == StationCommand::RETIRE ||
           (command == StationCommand::RELEASE && args->buffer == nullptr);
}

// Whether the command opens keys, or writes the station's record (sync): then it needs this
// station's own secret key, and with it the pool's key the station pinned.
static bool needs_station_secret(StationCommand command) {
    return command == StationCommand::PROVISION || command == StationCommand::RUN ||
           command == StationCommand::SYNC;
}

// Every name that enters here is a station's name by the rule, or the command goes no further:
// --station (or its setting), the station enroll or revoke names, and the host name where it
// names this station on the record (a host name need not be one: "localhost.localdomain" is,
// a 65-character one is not).
static int check_names(const StationArgs *args, const char *host_name) {
    std::string error;
    if (args->station != nullptr)
        error = station_name_error(args->station, "--station");
    if (error.empty() && args->enrolled != nullptr)
        error = station_name_error(args->enrolled, args->command == StationCommand::ENROLL
                                                       ? "the station to enroll"
                                                       : "the station to revoke");
    StationCommand command = args->command;
    bool named_by_host = args->station == nullptr &&
                         (command == StationCommand::INIT || command == StationCommand::PROVISION ||
                          command == StationCommand::RUN || args->buffer != nullptr);
    if (error.empty() && named_by_host) {
        error = station_name_error(host_name, "the host name");
        if (!error.empty())
            error += "; give the station's name with --station NAME";
    }
    if (error.empty())
        return 0;
    print_error("%s", error.c_str());
    return -1;
}

// Whatever a command printed reached its standard output, or it fails: a full disk or a reader
// gone is not a success.
static int check_output(int status) {
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (written || status != STATION_DONE)
        return status;
    print_error("can't write the output: %s", std::strerror(errno));
    return STATION_FAILED;
}

// What a command holds until it ends, given back on every way out: the secret (wiped, its
// guarded memory freed) and the token.
struct HeldSecret {
    PoolSecret *secret;
    explicit HeldSecret(PoolSecret *held) : secret(held) {}
    HeldSecret(const HeldSecret &) = delete;
    HeldSecret &operator=(const HeldSecret &) = delete;
    ~HeldSecret() {
        pool_secret_free(secret);
        token_close();
    }
};

int main(int argc, char **argv) {
    program_name = "hid_station";
    // A reader gone is an error of the write, told and handled, not a signal that kills the
    // station mid-store.
    std::signal(SIGPIPE, SIG_IGN);
    // The settings (the configuration file, then the environment) go before the command line's
    // own words, which override them.
    ScannedLine line;
    scan_station_line(argc, argv, &line);
    Settings settings;
    bool help = std::find(line.given.begin(), line.given.end(), "help") != line.given.end();
    if (!help && read_settings(line.config, &settings) != 0)
        return STATION_FAILED;
    std::vector<std::string> words = help ? std::vector<std::string>(argv, argv + argc)
                                          : command_line_with(settings, line, argc, argv);
    std::vector<char *> word_args;
    for (std::string &word : words)
        word_args.push_back(word.data());
    word_args.push_back(nullptr);
    StationArgs args;
    const char *error = nullptr;
    if (parse_station_args(static_cast<int>(words.size()), word_args.data(), &args, &error) != 0) {
        print_error("%s (see hid_station --help)", error);
        return STATION_FAILED;
    }
    if (args.command == StationCommand::HELP) {
        std::fputs(station_usage(args.help_for).c_str(), stdout);
        return check_output(STATION_DONE);
    }
    char host_name[256] = "station";
    if (args.station == nullptr && gethostname(host_name, sizeof host_name - 1) != 0)
        std::strcpy(host_name, "station");
    const char *station = args.station != nullptr ? args.station : host_name;
    if (check_names(&args, host_name) != 0)
        return STATION_FAILED;
    if (args.command == StationCommand::CONFIG) {
        std::fputs(settings_text(settings, args, line, host_name).c_str(), stdout);
        return check_output(STATION_DONE);
    }

    if (seal_start() != 0)
        return STATION_FAILED;
    // From the start of a command that holds the pool's secret, nothing of memory leaves the
    // process; and a station whose token does not open goes no further.
    bool holds_secret = needs_pool_secret(&args) || needs_station_secret(args.command) ||
                        args.command == StationCommand::INIT ||
                        args.command == StationCommand::STATION_KEY;
    if (holds_secret && keep_memory_private() != 0)
        return STATION_FAILED;
    if (holds_secret && args.token != nullptr && token_open(args.token) != 0)
        return STATION_FAILED;
    PoolSecret *secret = holds_secret ? pool_secret_new() : nullptr;
    const HeldSecret held(secret);
    KeyStore store;
    int status = holds_secret && secret == nullptr ? STATION_FAILED : STATION_DONE;
    // A signed export is checked offline: no database, no secret.
    if (args.command == StationCommand::VERIFY && args.record_file != nullptr)
        return check_output(verify_status(verify_export(
            args.record_file, args.against, args.pool_key, args.every_row, args.progress)));
    if (status == STATION_DONE && args.command == StationCommand::STATION_KEY) {
        return check_output(station_key(args.secret_key, secret, args.pool_key));
    }
    if (status == STATION_DONE && args.buffer != nullptr) {
        return check_output(leased_command(&args, secret, station));
    }
    if (status == STATION_DONE &&
        store_open(args.db, args.command == StationCommand::INIT, &store) != 0)
        status = STATION_FAILED;
    if (status != STATION_DONE)
        return status;
    // A station without the pool's secret key, or not enrolled with its own, goes no further:
    // nothing bound, nothing sent.
    if (needs_pool_secret(&args) &&
        seal_read_pool_secret(args.secret_key, store.public_key, secret) != 0)
        status = STATION_FAILED;
    // The pool's holder signs what it changes as the station init enrolled with its key: by
    // that name unless another is given.
    std::string holder_name;
    if (status == STATION_DONE && needs_pool_secret(&args) && args.station == nullptr &&
        args.command != StationCommand::RELEASE) {
        char hex[STATION_PUBLIC_HEX_SIZE];
        seal_station_hex(secret, hex);
        if (station_of_key(&store, hex, &holder_name) == 1)
            station = holder_name.c_str();
    }
    StationRecord holder;
    if (status == STATION_DONE && needs_pool_secret(&args) &&
        args.command != StationCommand::IMPORT && args.command != StationCommand::RELEASE &&
        check_station_key(&store, args.secret_key, station, secret, &holder) != 0)
        status = STATION_FAILED;
    if (needs_station_secret(args.command) &&
        check_enrolled(&store, args.secret_key, station, secret) != 0)
        status = STATION_FAILED;
    // The rows this station signs name the pool by its signing key (a provisioning station's
    // check read it with its record).
    if (status == STATION_DONE && needs_pool_secret(&args) &&
        name_the_pool(&store, secret, true) != 0)
        status = STATION_FAILED;
    // Every journal row is signed by the station that writes it.
    const Actor actor = {station, nullptr, secret};
    if (status == STATION_DONE)
        status = run_command(&store, secret, &args, &actor);
    store_close(&store);
    return check_output(status);
}
