// A pool's keys in every form they could leak in, and the search for them in what the programs
// print, answer or keep.
#pragma once

#include <string>
#include <vector>

std::string bytes_of(const std::string &hex);
std::string hex_of(const std::string &bytes);

// Where a key of keys (hexadecimal) shows in text, in any encoding: raw, hexadecimal of either
// case, hexadecimal with spaces as the agent's console prints bytes, base64 at any alignment.
// Returns what was found ("key ... as ..."), or "". A few keys' forms are each searched for; a
// pool of thousands is looked up once a length at every place of the text: one pass.
std::string shown(const std::string &text, const std::vector<std::string> &keys);
