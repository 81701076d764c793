// What a program of the HID link tells its operator when something goes wrong: one line
// "PROGRAM: TEXT" on standard error, printed where it went wrong. Every program built on the link
// prints through here, and nothing else prints errors.
#pragma once

#include <cstddef>

// The name that messages begin with: the program's own.
extern const char *program_name;

// Tells what went wrong: on standard error; or, in a thread that keeps its messages (a worker
// that reports its device's failure in an event of its own), into that thread's buffer: the
// first message, the cause, is the one kept.
[[gnu::format(printf, 1, 2)]] void print_error(const char *format, ...);

// From now on the calling thread's messages go into buffer (emptied now) instead; nullptr: to
// standard error again.
void keep_messages(char *buffer, std::size_t size);
