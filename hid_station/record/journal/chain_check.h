// The signed record checked, row by row in each station's chain, wherever its rows come from (the
// database, a signed export): no SQL and no file here. The signatures of a slice are checked on
// every processor at once; the chain itself is walked in order.
#pragma once

#include "keys/chain.h"
#include "record/journal/verify.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// The rows checked at once: a million rows take no more memory than a slice.
inline constexpr int SLICE_ROWS = 16384;

// A station as the check knows it.
struct Signer {
    std::string name;
    std::uint8_t public_key[POOL_KEY_SIZE] = {};
    bool key_valid = false;
    std::string enrolled_at, revoked_at;
};

// Where a station's chain has got to.
struct ChainEnd {
    long long seq = 0;
    std::string hash = CHAIN_START;
    bool told = false; // that row was told bad: the next is not told again for its link to it
};

// A row read, and what the signature check found.
struct Checked {
    JournalRow row;
    int signer = -1; // the row's station among the signers; -1: none such
    std::string hash;
    bool signed_ok = false;
};

struct Check {
    std::vector<Signer> signers;
    std::map<std::string, int> signer_at; // each signer's place in signers, by name
    long long other_key_tries = 0;        // signatures tried against other stations' keys
    std::map<std::string, ChainEnd> chains;
    // The older export's rows not seen yet: (station, seq) and the signature.
    std::map<std::pair<std::string, long long>, std::string> older;
    const char *older_name = nullptr;
    long long rows = 0, bad = 0, unsigned_rows = 0, misplaced_unsigned = 0;
};

// Adds a station as the record has it (its public key in hexadecimal).
void add_signer(Check *check, const std::string &name, const std::string &public_hex,
                const std::string &enrolled_at, const std::string &revoked_at);
// Tells one bad row (its station and sequence number, and what is wrong) on standard output, up
// to a number of them; the rest are counted.
[[gnu::format(printf, 3, 4)]] void tell_bad(Check *check, const JournalRow &row, const char *format,
                                            ...);
// Checks a slice of rows, read in the order of (station, seq), and empties it.
void check_slice(Check *check, std::vector<Checked> *slice);
// What the check came to, once every row is walked: the older export's rows not seen, unsigned
// rows written after signing began, and the verdict, printed.
VerifyResult check_verdict(Check *check, const char *against);
