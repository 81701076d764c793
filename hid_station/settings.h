// The station's settings, from three places, each overriding the one before: the configuration
// file (/etc/hid_station/station.conf, or --config FILE), the HID_STATION_* variables of the
// environment, and the command line. A setting is one of the command line's options under a name
// of its own (HID_STATION_DB is --db), so the units, a shell and a script say the same things.
#pragma once

#include "station_args.h"

#include <string>
#include <vector>

inline constexpr char DEFAULT_CONFIG_FILE[] = "/etc/hid_station/station.conf";

// One setting as read: its value, and where from ("FILE:LINE", "the environment"); both "" when
// it is set nowhere (an empty value is not set).
struct SettingRead {
    std::string value, from;
};

struct Settings {
    std::string file;                // the configuration file read; "" when there is none
    std::vector<SettingRead> values; // one per setting, in the table's order
};

// Reads the configuration file (config: --config's; nullptr: the default one, which may be
// missing) strictly, then the environment. Returns 0, or -1 (printed: FILE:LINE and why for a
// line that is not NAME=VALUE, an unknown NAME, or one set twice).
int read_settings(const char *config, Settings *settings);

// The command line with the settings a command takes put before its own words, as options,
// where the command line does not give that option itself: what parse_station_args reads.
std::vector<std::string> command_line_with(const Settings &settings, const ScannedLine &line,
                                           int argc, char **argv);

// hid_station config: every setting in force as NAME=VALUE and where it came from (a password
// or PIN in a value shown as ***): args (config's own, read from the command line with the
// settings), and host_name, the station's name when none is set.
std::string settings_text(const Settings &settings, const StationArgs &args,
                          const ScannedLine &line, const char *host_name);
