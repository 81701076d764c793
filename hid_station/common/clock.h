// The time as the record keeps it: UTC to the second, "2026-12-16T17:40:05Z", which sorts as it
// reads in either database.
#pragma once

#include <ctime>
#include <string>

inline constexpr int TIME_STAMP_SIZE = 32;

std::string record_time(std::time_t time);
// The time now, into text (TIME_STAMP_SIZE).
void utc_now(char *text, int size);
// A time as the record keeps it, read back; -1 when the text is not one.
std::time_t record_time_of(const std::string &text);
