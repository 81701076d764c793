// The station's command line, read into one plain record.
#pragma once

#include <cstdint>

enum class StationCommand { NONE, INIT, IMPORT, PROVISION, RUN, STATUS, EXPORT, HELP };

struct StationArgs {
    StationCommand command = StationCommand::NONE;
    const char *db = "station.db";  // --db: an SQLite file, or a postgresql:// URL
    const char *station = nullptr;  // --station: this station's name; none: the host name
    const char *key_file = nullptr; // import FILE
    const char *device = nullptr;   // provision -d PATH
    std::uint16_t vendor_id = 0;    // provision, run --usb-id
    std::uint16_t product_id = 0;
    int timeout_s = 0; // provision, run --timeout; 0: the store's default
    bool json = false; // run --json: one JSON object a line
};

// Reads argv into args. Returns 0, or -1 with the reason in *error (a static text).
int parse_station_args(int argc, char **argv, StationArgs *args, const char **error);
