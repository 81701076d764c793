// Text in JSON, for run's events and the dashboard's answers.
#pragma once

#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at the start of text (a code point, 1 to 4 bytes), or 0.
std::size_t utf8_length(std::string_view text);

// A JSON string of text: quotes, backslashes and control characters escaped, and each byte that
// is not part of valid UTF-8 (a station name is whatever --station was given, a message may
// quote a device) as U+FFFD, so that every line stays valid JSON.
std::string json_string(std::string_view text);
// The same, or null for nullptr.
std::string json_string_or_null(const char *text);
