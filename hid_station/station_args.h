// The station's command line, read into one plain record.
#pragma once

#include <cstdint>

enum class StationCommand { NONE, INIT, IMPORT, PROVISION, STATUS, EXPORT, SERVE, HELP };

struct StationArgs {
    StationCommand command = StationCommand::NONE;
    const char *db = "station.db";  // --db: an SQLite file, or a postgresql:// URL
    const char *station = nullptr;  // --station: this station's name; none: the host name
    const char *key_file = nullptr; // import FILE
    const char *device = nullptr;   // provision -d PATH
    std::uint16_t vendor_id = 0;    // provision --usb-id
    std::uint16_t product_id = 0;
    int timeout_s = 0;                     // provision --timeout; 0: the store's default
    const char *listen = "127.0.0.1:8080"; // serve --listen ADDRESS:PORT
};

// Reads argv into args. Returns 0, or -1 with the reason in *error (a static text).
int parse_station_args(int argc, char **argv, StationArgs *args, const char **error);
