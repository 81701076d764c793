// The station's command line, read into one plain record.
#pragma once

#include "hid_reports.h"

#include <cstdint>
#include <string>
#include <vector>

enum class StationCommand {
    NONE,
    INIT,
    IMPORT,
    PROVISION,
    RUN,
    STATUS,
    EXPORT,
    PUBLIC_KEY,
    POOL_KEY,
    HEADS,
    SERVE,
    RETIRE,
    STATION_KEY,
    ENROLL,
    REVOKE,
    STATIONS,
    VERIFY,
    SYNC,
    RELEASE,
    CONFIG,
    HELP
};

inline constexpr int MAX_ALLOWED_HOSTS = 8;

struct StationArgs {
    StationCommand command = StationCommand::NONE;
    const char *config = nullptr;           // --config FILE: the settings' file instead of /etc's
    const char *db = "station.db";          // --db: an SQLite file, or a postgresql:// URL
    const char *station = nullptr;          // --station: this station's name; none: the host name
    const char *secret_key = "station.key"; // --secret-key: the station's secret key file (the
                                            // pool's for init, import and the holder's commands)
    const char *token = nullptr;            // --token: a PKCS#11 URI; the file holds it wrapped
    const char *key_file = nullptr;         // import FILE
    bool sealed = false;                    // import --sealed: FILE's keys are sealed boxes
    bool check = false;                     // import --check: only check FILE, add nothing
    bool progress = false;                  // import, export --progress: lines for a log
    bool signed_record = false;             // export --signed: the rows signed, as JSON lines
    const char *record_file = nullptr;      // verify --file: a signed export, offline
    const char *against = nullptr;          // verify --against: an older signed export
    bool every_row = false;                 // verify --every-row: every row's signature checked
    const char *pool_key = nullptr;         // verify --pool-key: the pool's signing key;
                                            // station-key --pool-key: the key to pin
    long long batch = 0;                    // retire BATCH
    const char *enrolled = nullptr;         // enroll NAME, revoke NAME
    const char *enrolled_key = nullptr;     // enroll NAME PUBLIC_KEY
    const char *device = nullptr;           // provision -d PATH
    std::uint16_t vendor_id = DEFAULT_USB_VENDOR_ID; // provision, run --usb-id
    std::uint16_t product_id = DEFAULT_USB_PRODUCT_ID;
    int timeout_s = 0;                     // provision, run --timeout; 0: the store's default
    bool json = false;                     // run, status, stations --json
    const char *listen = "127.0.0.1:8080"; // serve --listen ADDRESS:PORT
    const char *allowed_hosts[MAX_ALLOWED_HOSTS] = {}; // serve --allow-host NAME, each time
    int allowed_host_count = 0;
    const char *buffer = nullptr;                   // --buffer FILE: the station's lease of keys
    long long lease = 64;                           // --lease N: the keys it keeps
    StationCommand help_for = StationCommand::NONE; // --help: this command's usage; NONE: all
};

// How a command ends, as its exit status: hid_host's statuses (0 to 2), and two of its own.
enum StationStatus {
    STATION_DONE = 0,
    STATION_NOT_STORED = 1, // the agent said the key was not stored
    STATION_FAILED = 2,
    STATION_NO_FREE_KEY = 3,   // the pool (or the lease) has no free key for a new chip
    STATION_RECORD_BROKEN = 4, // verify found a row edited, missing, out of place or forged
};

// What a first look at the command line finds, before the settings are read: the command word,
// --config, and the options given (by their long names, "db", "allow-host"; -d is "device").
struct ScannedLine {
    const char *command = nullptr; // the first word that is no option; nullptr: none
    const char *config = nullptr;
    std::vector<std::string> given;
};

// Looks at argv as parse_station_args reads it, reporting nothing: its errors are parse's.
void scan_station_line(int argc, char **argv, ScannedLine *line);

// Reads argv into args. Returns 0, or -1 with the reason in *error (a static text).
int parse_station_args(int argc, char **argv, StationArgs *args, const char **error);

// What --help says, as the man page and the bash completion are made from it at build time, so
// that a command or an option cannot be missing from one of them.
struct CommandDoc {
    const char *word, *synopsis, *text;
    std::vector<std::string> options; // its own options ("--sealed", "-d"), beside the common ones
};
struct OptionDoc {
    std::string word; // "--db", "-d"
    bool takes_value;
    bool common; // taken by every command
};
struct StationDocs {
    const char *usage_head, *common_options, *exit_statuses;
    std::vector<CommandDoc> commands;
    std::vector<OptionDoc> options; // every option
};
StationDocs station_docs();

// The usage of one command (its synopsis, what it does, its options), or with NONE of them all,
// the options every command takes and the exit statuses.
std::string station_usage(StationCommand command);
