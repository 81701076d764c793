// A station's name, as a host name is: 1 to 64 letters, digits, '.', '_' and '-'. A name that
// enters the station (the command line, the settings, the host name) is one of those or is
// refused; a name read back from a record (an older pool, or a row written straight into the
// database) may be anything, and is never printed as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t STATION_NAME_MAX = 64;

// Whether name is a station's name by the rule above.
bool station_name_valid(std::string_view name);

// Why a name given as what ("--station", "enroll's NAME", "the host name") is refused, as a
// message to print: "" when it is a good name.
std::string station_name_error(std::string_view name, const char *what);

// The name as any output shows it: a good name as it is; any other with each byte outside the
// rule's set as \xHH, and past 64 bytes cut, saying its length ("...(10240-byte)"). What is
// shown is one word of plain ASCII (no space: a name stays one field of a line), at most
// 4 * 64 + 30 characters.
std::string shown_name(std::string_view name);
