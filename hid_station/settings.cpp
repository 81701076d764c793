#include "settings.h"

#include "common/station_name.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A setting: its name, its option, the commands that take it (nullptr: every command), and what
// it is when set nowhere.
struct SettingSpec {
    const char *name;
    const char *option;
    const char *commands[3];
    enum { VALUE, WORDS, YES_NO } kind; // WORDS: the option once per word; YES_NO: no value
    const char *unset;                  // as config shows it
};

// (release names what it frees on its command line: a buffer set here would turn release
// --station NAME into the release of this station's own lease.)
constexpr SettingSpec SETTINGS[] = {
    {"HID_STATION_DB", "db", {}, SettingSpec::VALUE, "station.db"},
    {"HID_STATION_STATION", "station", {}, SettingSpec::VALUE, nullptr},
    {"HID_STATION_SECRET_KEY", "secret-key", {}, SettingSpec::VALUE, "station.key"},
    {"HID_STATION_TOKEN", "token", {}, SettingSpec::VALUE, "(none: the file holds the key)"},
    {"HID_STATION_BUFFER",
     "buffer",
     {"provision", "run", "sync"},
     SettingSpec::VALUE,
     "(none: no lease)"},
    {"HID_STATION_LEASE", "lease", {"provision", "run"}, SettingSpec::VALUE, "64"},
    {"HID_STATION_TIMEOUT",
     "timeout",
     {"provision", "run"},
     SettingSpec::VALUE,
     "(the store's own)"},
    {"HID_STATION_USB_ID", "usb-id", {"provision", "run"}, SettingSpec::VALUE, "(the agent's)"},
    {"HID_STATION_RUN_JSON", "json", {"run"}, SettingSpec::YES_NO, "no"},
    {"HID_STATION_LISTEN", "listen", {"serve"}, SettingSpec::VALUE, "127.0.0.1:8080"},
    {"HID_STATION_ALLOW_HOSTS", "allow-host", {"serve"}, SettingSpec::WORDS, "(none)"},
};
constexpr std::size_t SETTING_COUNT = std::size(SETTINGS);

const SettingSpec *spec_named(std::string_view name) {
    for (const SettingSpec &entry : SETTINGS)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

bool takes(const SettingSpec &entry, const char *command) {
    if (entry.commands[0] == nullptr)
        return true;
    for (const char *each : entry.commands)
        if (each != nullptr && command != nullptr && std::strcmp(each, command) == 0)
            return true;
    return false;
}

bool given(const ScannedLine &line, const char *option) {
    return std::find(line.given.begin(), line.given.end(), option) != line.given.end();
}

std::string trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return "";
    std::size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// A value as its kind allows it. Returns the reason it does not, or nullptr.
const char *value_error(const SettingSpec &entry, const std::string &value) {
    if (entry.kind == SettingSpec::YES_NO && value != "yes" && value != "no")
        return "wants yes or no";
    if (std::strcmp(entry.option, "station") == 0 && !station_name_valid(value))
        return "is no station's name: 1 to 64 letters, digits, '.', '_' or '-' (as a host name "
               "is)";
    return nullptr;
}

// Reads one line of the file into settings. Returns 0, or -1 (printed, with FILE:LINE).
int read_line(const std::string &text, const char *file, int number, Settings *settings) {
    std::string line = trimmed(text);
    if (line.empty() || line[0] == '#')
        return 0;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        print_error("%s:%d: not NAME=VALUE", file, number);
        return -1;
    }
    std::string name = trimmed(std::string_view(line).substr(0, equals));
    std::string value = trimmed(std::string_view(line).substr(equals + 1));
    const SettingSpec *entry = spec_named(name);
    if (entry == nullptr) {
        print_error("%s:%d: unknown setting %s", file, number, name.c_str());
        return -1;
    }
    SettingRead &read = settings->values[static_cast<std::size_t>(entry - SETTINGS)];
    if (!read.from.empty()) {
        print_error("%s:%d: %s set again (first at %s)", file, number, name.c_str(),
                    read.from.c_str());
        return -1;
    }
    if (value.empty())
        return 0;
    if (const char *why = value_error(*entry, value)) {
        print_error("%s:%d: %s %s", file, number, name.c_str(), why);
        return -1;
    }
    read = SettingRead{value, std::string(file) + ":" + std::to_string(number)};
    return 0;
}

// Reads the file; one that is not there is no error unless it was named. Returns 0, or -1
// (printed).
int read_file(const char *path, bool named, Settings *settings) {
    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        if (errno == ENOENT && !named)
            return 0;
        print_error("can't read %s: %s", path, std::strerror(errno));
        return -1;
    }
    settings->file = path;
    int status = 0;
    char buffer[4096];
    std::string text;
    int number = 0;
    while (status == 0 && std::fgets(buffer, sizeof buffer, file) != nullptr) {
        text += buffer;
        if (text.back() != '\n' && !std::feof(file))
            continue; // a long line, read on
        if (text.back() == '\n')
            text.pop_back();
        if (text.find('\0') != std::string::npos || text.size() >= 4096) {
            print_error("%s:%d: not a line of text", path, number + 1);
            status = -1;
            break;
        }
        status = read_line(text, path, ++number, settings);
        text.clear();
    }
    if (status == 0 && std::ferror(file)) {
        print_error("can't read %s: %s", path, std::strerror(errno));
        status = -1;
    }
    std::fclose(file);
    return status;
}

// A value as config shows it: a password in a URL, or a PIN in a token's URI, as ***.
std::string shown(const std::string &value) {
    std::string text = value;
    // postgresql://user:PASSWORD@host
    std::size_t scheme = text.find("://");
    std::size_t at = text.find('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
        std::size_t colon = text.find(':', scheme + 3);
        if (colon != std::string::npos && colon < at)
            text.replace(colon + 1, at - colon - 1, "***");
    }
    // password=... in a URL's query or a connection string; pin-value=... in a PKCS#11 URI
    for (const char *secret : {"password=", "pin-value="}) {
        std::size_t found = 0;
        while ((found = text.find(secret, found)) != std::string::npos) {
            std::size_t start = found + std::strlen(secret);
            std::size_t end = text.find_first_of("&; ", start);
            text.replace(start, (end == std::string::npos ? text.size() : end) - start, "***");
            found = start;
        }
    }
    return text;
}

// An option's value in force on config's own command line, as text.
std::string value_given(const StationArgs &args, const char *option) {
    std::string name = option;
    const char *text = name == "db"           ? args.db
                       : name == "station"    ? args.station
                       : name == "secret-key" ? args.secret_key
                       : name == "token"      ? args.token
                                              : nullptr;
    return text != nullptr ? text : "";
}

} // namespace

int read_settings(const char *config, Settings *settings) {
    *settings = Settings{};
    settings->values.resize(SETTING_COUNT);
    if (read_file(config != nullptr ? config : DEFAULT_CONFIG_FILE, config != nullptr, settings) !=
        0)
        return -1;
    for (std::size_t i = 0; i < SETTING_COUNT; ++i) {
        const char *value = std::getenv(SETTINGS[i].name);
        if (value == nullptr || *value == '\0')
            continue;
        if (const char *why = value_error(SETTINGS[i], value)) {
            print_error("%s in the environment %s", SETTINGS[i].name, why);
            return -1;
        }
        settings->values[i] = SettingRead{value, "the environment"};
    }
    return 0;
}

std::vector<std::string> command_line_with(const Settings &settings, const ScannedLine &line,
                                           int argc, char **argv) {
    std::vector<std::string> words = {argc > 0 ? argv[0] : "hid_station"};
    bool buffer = given(line, "buffer");
    for (std::size_t i = 0; i < SETTING_COUNT; ++i) {
        const SettingSpec &entry = SETTINGS[i];
        const SettingRead &read = settings.values[i];
        if (read.from.empty() || given(line, entry.option) || !takes(entry, line.command))
            continue;
        // A lease is kept only in a buffer.
        if (std::strcmp(entry.option, "lease") == 0 && !buffer)
            continue;
        if (std::strcmp(entry.option, "buffer") == 0)
            buffer = true;
        std::string option = std::string("--") + entry.option;
        if (entry.kind == SettingSpec::YES_NO) {
            if (read.value == "yes")
                words.push_back(option);
        } else if (entry.kind == SettingSpec::WORDS) {
            std::size_t at = 0;
            while ((at = read.value.find_first_not_of(" \t", at)) != std::string::npos) {
                std::size_t end = read.value.find_first_of(" \t", at);
                words.push_back(option);
                words.push_back(read.value.substr(at, end == std::string::npos ? end : end - at));
                at = end;
            }
        } else {
            words.push_back(option);
            words.push_back(read.value);
        }
    }
    // Ahead of the command line's own words ("--" included, after which nothing is an option).
    for (int i = 1; i < argc; ++i)
        words.push_back(argv[i]);
    return words;
}

std::string settings_text(const Settings &settings, const StationArgs &args,
                          const ScannedLine &line, const char *host_name) {
    std::string text = "# configuration file: " +
                       (settings.file.empty() ? std::string(DEFAULT_CONFIG_FILE) + " (none there)"
                                              : settings.file) +
                       "\n";
    for (std::size_t i = 0; i < SETTING_COUNT; ++i) {
        const SettingSpec &entry = SETTINGS[i];
        const SettingRead &read = settings.values[i];
        std::string value, from;
        if (given(line, entry.option)) {
            value = value_given(args, entry.option);
            from = std::string("the command line (--") + entry.option + ")";
        } else if (!read.from.empty()) {
            value = read.value;
            from = read.from;
        } else {
            value = entry.unset != nullptr ? entry.unset : host_name;
            from = entry.unset != nullptr ? "default"
                                          : "default: the host name (the holder's commands: "
                                            "the name init enrolled)";
        }
        // (The host name is not the station's to vouch for.)
        if (std::strcmp(entry.option, "station") == 0)
            value = shown_name(value);
        text += std::string(entry.name) + "=" + shown(value) + "\t# " + from + "\n";
    }
    return text;
}
