// Reading a file of keys to import: one key a line, hexadecimal.
#pragma once

#include <string>
#include <vector>

enum class KeyLine { KEY, BLANK, MALFORMED };

// Reads one line: its key in lowercase hexadecimal, or why it is no key (a static text that
// never shows the line's bytes). Blank lines are allowed; spaces and a "\r" at the ends are not
// part of the key.
KeyLine parse_key_line(const std::string &line, std::string *key_hex, const char **why);

// Reads every key of the file with its line number. Returns 0, or -1 (printed, naming the
// line) when the file can't be read, a line is no key, or a key comes twice.
int read_key_file(const char *path, std::vector<std::string> *keys, std::vector<int> *lines);
