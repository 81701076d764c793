// A command line for a parser under test: the program's name, the words, and the null end.
#pragma once

#include <vector>

inline std::vector<char *> argv_of(const char *program, const std::vector<const char *> &words) {
    std::vector<char *> argv = {const_cast<char *>(program)};
    for (const char *word : words)
        argv.push_back(const_cast<char *>(word));
    argv.push_back(nullptr);
    return argv;
}
