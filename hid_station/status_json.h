// The line's status as the JSON object /api/status answers (its fields are in the README).
#pragma once

#include "status_query.h"

#include <string>
#include <string_view>

std::string status_json(const LineStatus &status);

// A JSON string of text: quotes, backslashes and control characters escaped, and each byte
// that is not part of valid UTF-8 (a station name is whatever --station was given) as U+FFFD.
std::string json_string(std::string_view text);
