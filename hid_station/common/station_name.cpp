/*
 * Checks names against one byte set and length limit, and makes a name that breaks them printable.
 * station_name_error and shown_name both rest on station_name_valid, so a refusal message quotes a
 * bad name only in its escaped form.
 */
#include "common/station_name.h"

#include <cstdio>

// Unlike isalnum, these comparisons do not depend on the locale; bytes from 0x80 up are outside
// the set.
static bool name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool station_name_valid(std::string_view name) {
    if (name.empty() || name.size() > STATION_NAME_MAX)
        return false;
    for (char c : name)
        if (!name_byte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string station_name_error(std::string_view name, const char *what) {
    if (station_name_valid(name))
        return "";
    std::string message = std::string(what) + " ";
    if (name.empty())
        return message + "is empty: a station's name is 1 to 64 letters, digits, '.', '_' or '-'";
    message += shown_name(name) + " is no station's name: ";
    // Length is tested first, so a name both too long and badly spelled is reported as too long.
    if (name.size() > STATION_NAME_MAX)
        return message + "it is longer than 64 characters";
    return message + "a station's name is letters, digits, '.', '_' and '-' only (as a host "
                     "name is)";
}

std::string shown_name(std::string_view name) {
    if (station_name_valid(name))
        return std::string(name);
    std::string shown;
    // The cut counts bytes of the name, not characters shown: 64 line feeds become 256 characters
    // of "\x0a".
    std::size_t size = name.size() < STATION_NAME_MAX ? name.size() : STATION_NAME_MAX;
    for (std::size_t at = 0; at < size; ++at) {
        unsigned char c = static_cast<unsigned char>(name[at]);
        if (name_byte(c)) {
            shown += static_cast<char>(c);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        shown += escaped;
    }
    if (name.size() > STATION_NAME_MAX) {
        char length[40];
        std::snprintf(length, sizeof length, "...(%zu-byte)", name.size());
        shown += length;
    }
    return shown;
}
