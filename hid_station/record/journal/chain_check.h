// The signed record checked, row by row in each station's chain, wherever its rows come from (the
// database, a signed export): no SQL and no file here. The signatures of a slice are checked on
// every processor at once; the chain itself is walked in order.
#pragma once

#include "common/progress.h"
#include "keys/chain.h"
#include "record/journal/verify.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// The rows checked at once: a million rows take no more memory than a slice.
inline constexpr int SLICE_ROWS = 16384;
// The faults printed one by one; the rest counted.
inline constexpr int MAX_TOLD = 50;

// A station as the check knows it.
struct Signer {
    std::string name;
    std::uint8_t public_key[POOL_KEY_SIZE] = {};
    bool key_valid = false;
    std::string enrolled_at, revoked_at;
    // Where its revocation ended its chain: that row's seq (0: no row; -1: not recorded) and hash.
    long long head_seq = -1;
    std::string head_hash;
};

// Where a station's chain has got to.
struct ChainEnd {
    long long seq = 0;
    std::string hash = CHAIN_START;
    int form = 0;      // the form of that row: 1, 2, or 0 when none is known
    bool told = false; // that row was told bad: the next is not told again for its link to it
};

// A row read, and what the check found: its form (1 or 2; 0 when its signature holds in none),
// the hash the next row's prev must be, and whether its signature holds, or is proven by the
// row after it (of form 2: that row's prev covers this one's form and signature).
struct Checked {
    JournalRow row;
    int signer = -1; // the row's station among the signers; -1: none such
    std::string hash;
    int form = 0;
    bool signed_ok = false;
};

// An enrolment or a revocation, as a row signed by the pool's key tells it.
struct Enrolment {
    std::string public_key, enrolled_at, revoked_at;
    long long head_seq = -1; // where the revocation ended its chain (-1: not recorded)
    std::string head_hash;
};

struct Check {
    // The pool's signing key (hexadecimal) the record is checked from: the stations count as rows
    // signed by it enrolled them; "" for a record that names none (an older export), checked
    // against the stations as it lists them.
    std::string pool_key;
    std::string holder; // the station whose key is the pool's (its rows enrol and revoke)
    std::map<std::string, Enrolment> enrolled;
    bool every_row = false; // every signature checked, not only those the chains do not prove
    bool quiet = false;     // nothing printed: a first, fast look
    std::vector<Signer> signers;
    std::map<std::string, int> signer_at; // each signer's place in signers, by name
    long long other_key_tries = 0;        // signatures tried against other stations' keys
    std::map<std::string, ChainEnd> chains;
    // The older export's rows not seen yet: (station, seq) and the signature.
    std::map<std::pair<std::string, long long>, std::string> older;
    const char *older_name = nullptr;
    // A checkpoint's heads (hid_station heads) not seen yet: each station's seq and hash there;
    // and the stations' keys of the checkpoint or older export, compared with those that count.
    std::map<std::string, std::pair<long long, std::string>> heads;
    std::map<std::string, std::string> older_keys;
    long long rows = 0, bad = 0, unsigned_rows = 0, misplaced_unsigned = 0;
    // An export's own pool line: the pool's signing key it names ("" for none).
    std::string named_pool_key;
    std::vector<StationRecord> listed; // an export's stations
    std::vector<JournalRow> enrolments;
    Progress *progress = nullptr; // how far the rows are checked (nullptr: not shown)
};

// Adds a station as the record has it (its public key in hexadecimal).
void add_signer(Check *check, const std::string &name, const std::string &public_hex,
                const std::string &enrolled_at, const std::string &revoked_at);
// The signers. With no pool's key, the stations as the record lists them. With it, the holder
// (the listed station whose key is the pool's) and each station an enrolment row of the holder's
// whose signature by the pool's key holds enrolled (enrolments: the signed `enrolled` and
// `revoked` rows of the record), with its key from that row, until a revocation row; a listed
// station not so enrolled, or listed otherwise, is told (and counted bad).
void prepare_signers(Check *check, const std::vector<StationRecord> &listed,
                     const std::vector<JournalRow> &enrolments);
// Tells one bad row (its station and sequence number, and what is wrong) on standard output, up
// to a number of them; the rest are counted.
[[gnu::format(printf, 3, 4)]] void tell_bad(Check *check, const JournalRow &row, const char *format,
                                            ...);
// Checks a slice of rows, read in the order of (station, seq), and empties it.
void check_slice(Check *check, std::vector<Checked> *slice);
// What the check came to, once every row is walked: the older export's rows not seen, unsigned
// rows written after signing began, and the verdict, printed.
VerifyResult check_verdict(Check *check, const char *against);
// Whether the check found nothing wrong (before its verdict).
bool check_clean(const Check *check);
// Says, before the verdict, which pool's key the record was checked from: given (pool_key_given)
// or the record's own.
void tell_pool_key(const Check *check, bool pool_key_given);
