/*
 * Turns a text file into a list of normalized keys and a parallel list of line numbers.
 * read_key_file splits the file and parse_key_line judges each line; the first bad or repeated one
 * ends the reading.
 */
#include "key_file.h"

#include "hid_reports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

// why is set only for MALFORMED, and key_hex stays empty unless the result is KEY.
KeyLine parse_key_line(const std::string &line, std::string *key_hex, const char **why) {
    key_hex->clear();
    std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return KeyLine::BLANK;
    std::size_t end = line.find_last_not_of(" \t\r") + 1;
    std::string hex = line.substr(start, end - start);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *why = "not hexadecimal";
        return KeyLine::MALFORMED;
    }
    if (hex.size() % 2 != 0) {
        *why = "an odd number of hexadecimal digits";
        return KeyLine::MALFORMED;
    }
    // Two digits make a byte, so the limit in digits is twice the one in bytes.
    if (hex.size() > 2 * static_cast<std::size_t>(KEY_PAYLOAD_MAX)) {
        *why = "longer than 510 bytes";
        return KeyLine::MALFORMED;
    }
    // One case for all lets the caller's comparison see AB and ab as the same key.
    for (char &c : hex)
        c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    *key_hex = hex;
    return KeyLine::KEY;
}

// After a failure the vectors may still hold the keys read before it, so go by the status, not by
// their contents.
int read_key_file(const char *path, std::vector<std::string> *keys, std::vector<int> *lines) {
    keys->clear();
    lines->clear();
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "hid_station: can't open %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::map<std::string, int> seen; // key, first line
    std::string line;
    int number = 0;
    int status = 0;
    // A last line without a newline is still handled, because c is tested only after its body has
    // run.
    for (int c = 0; status == 0 && c != EOF;) {
        line.clear();
        while ((c = std::fgetc(file)) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
        // A newline at the very end of the file starts no further line.
        if (c == EOF && line.empty())
            break;
        // Blank lines count too, so the numbers match those in a text editor.
        ++number;
        std::string key;
        const char *why = "";
        KeyLine kind = parse_key_line(line, &key, &why);
        if (kind == KeyLine::MALFORMED) {
            std::fprintf(stderr, "hid_station: %s: line %d: %s\n", path, number, why);
            status = -1;
        } else if (kind == KeyLine::KEY && seen.count(key) != 0) {
            std::fprintf(stderr, "hid_station: %s: line %d: the same key as line %d\n", path,
                         number, seen[key]);
            status = -1;
        } else if (kind == KeyLine::KEY) {
            seen[key] = number;
            keys->push_back(key);
            lines->push_back(number);
        }
        explicit_bzero(line.data(), line.size());
    }
    // fgetc returns EOF for a read error as well; without this check a file cut short would pass
    // as complete.
    if (std::ferror(file)) {
        std::fprintf(stderr, "hid_station: can't read %s: %s\n", path, std::strerror(errno));
        status = -1;
    }
    std::fclose(file);
    if (status == 0 && keys->empty()) {
        std::fprintf(stderr, "hid_station: %s: no key in the file\n", path);
        status = -1;
    }
    return status;
}
