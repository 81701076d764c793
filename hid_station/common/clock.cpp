/*
 * Writes times as the record's UTC text and reads them back, record_time and record_time_of
 * sharing one format that must stay the same in both.
 */
#include "common/clock.h"

#include <cstdio>
#include <time.h>

std::string record_time(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[TIME_STAMP_SIZE];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void utc_now(char *text, int size) {
    std::snprintf(text, static_cast<std::size_t>(size), "%s",
                  record_time(std::time(nullptr)).c_str());
}

std::time_t record_time_of(const std::string &text) {
    std::tm utc{};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Text left over after the Z is refused; timegm reads the fields as UTC, where mktime would
    // take them as local time.
    return end != nullptr && *end == '\0' ? timegm(&utc) : -1;
}
