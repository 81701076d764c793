#include "record/journal/chain_check.h"

#include "common/hex.h"
#include "common/station_name.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int MAX_THREADS = 16;
constexpr int MAX_TOLD = 50; // bad rows printed one by one; the rest counted
// A bad signature is tried against the other stations' keys, to name the one that signed it, at
// most this many times in all: a record of many stations and many bad rows is still checked in
// a time that grows with their sum, not their product.
constexpr long long OTHER_KEY_TRIES = 4096;

int signer_of(const Check *check, const std::string &name) {
    auto found = check->signer_at.find(name);
    return found == check->signer_at.end() ? -1 : found->second;
}

// --- the signatures of a slice, on every processor ---

struct Share {
    const Check *check;
    Checked *rows;
    std::size_t begin, end;
};

void *check_share(void *argument) {
    const Share *share = static_cast<const Share *>(argument);
    for (std::size_t i = share->begin; i < share->end; ++i) {
        Checked *checked = &share->rows[i];
        std::string form = chain_form(checked->row);
        char hash[ROW_HASH_HEX_SIZE];
        chain_hash(form, hash);
        checked->hash = hash;
        const Signer *signer =
            checked->signer >= 0 ? &share->check->signers[static_cast<std::size_t>(checked->signer)]
                                 : nullptr;
        checked->signed_ok = signer != nullptr && signer->key_valid &&
                             chain_signed_by(signer->public_key, form, checked->row.signature);
    }
    return nullptr;
}

void check_signatures(const Check *check, std::vector<Checked> *rows) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = online < 1 ? 1 : online > MAX_THREADS ? MAX_THREADS : static_cast<int>(online);
    std::size_t each =
        (rows->size() + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
    Share shares[MAX_THREADS];
    pthread_t workers[MAX_THREADS];
    bool started[MAX_THREADS] = {};
    for (int t = 0; t < threads; ++t) {
        std::size_t begin = std::min(rows->size(), each * static_cast<std::size_t>(t));
        shares[t] = {check, rows->data(), begin, std::min(rows->size(), begin + each)};
        // The last share, or any that can't have a thread, is checked here.
        started[t] =
            t + 1 < threads && pthread_create(&workers[t], nullptr, check_share, &shares[t]) == 0;
        if (!started[t])
            check_share(&shares[t]);
    }
    for (int t = 0; t < threads; ++t)
        if (started[t])
            pthread_join(workers[t], nullptr);
}

// --- the chain, in order ---

// Why a row's signature does not hold: signed by another station, or signed in another place of
// the chain (its sequence number changed), or else edited or made up.
void tell_bad_signature(Check *check, const Checked *checked) {
    const JournalRow &row = checked->row;
    // Past the rows told one by one, a bad row is only counted.
    if (check->bad >= MAX_TOLD) {
        tell_bad(check, row, "edited");
        return;
    }
    std::string form = chain_form(row);
    for (const Signer &other : check->signers)
        if (other.key_valid && other.name != row.station &&
            check->other_key_tries++ < OTHER_KEY_TRIES &&
            chain_signed_by(other.public_key, form, row.signature)) {
            tell_bad(check, row, "signed by another key (station %s's)",
                     shown_name(other.name).c_str());
            return;
        }
    const Signer &signer = check->signers[static_cast<std::size_t>(checked->signer)];
    for (long long moved : {row.seq - 1, row.seq + 1}) {
        JournalRow placed = row;
        placed.seq = moved;
        if (signer.key_valid && moved > 0 &&
            chain_signed_by(signer.public_key, chain_form(placed), row.signature)) {
            tell_bad(check, row, "out of order: it was signed as row %lld", moved);
            return;
        }
    }
    tell_bad(check, row,
             "edited: its signature does not hold (a field changed, or a signature "
             "made up)");
}

// Checks the row's place in its station's chain, and moves the chain on to it.
void walk_chain(Check *check, const Checked *checked) {
    const JournalRow &row = checked->row;
    if (checked->signer < 0) {
        tell_bad(check, row, "from a station not enrolled in this pool");
        return;
    }
    const Signer &signer = check->signers[static_cast<std::size_t>(checked->signer)];
    ChainEnd *end = &check->chains[row.station];
    if (row.seq <= end->seq) {
        if (row.seq == end->seq)
            tell_bad(check, row, "duplicated: a second row with this sequence number");
        else
            tell_bad(check, row, "out of order: after row %lld", end->seq);
        return;
    }
    if (row.seq > end->seq + 1) {
        if (row.seq == end->seq + 2)
            tell_bad(check, row, "missing: row %lld before it is not there", end->seq + 1);
        else
            tell_bad(check, row, "missing: rows %lld to %lld before it are not there", end->seq + 1,
                     row.seq - 1);
    } else if (!checked->signed_ok) {
        tell_bad_signature(check, checked);
    } else if (row.prev != end->hash && !end->told) {
        tell_bad(check, row, "not chained to row %lld (that row was changed or replaced)",
                 end->seq);
    } else if (!signer.revoked_at.empty() && row.at > signer.revoked_at) {
        tell_bad(check, row, "dated %s, after the station was revoked (%s)", row.at.c_str(),
                 signer.revoked_at.c_str());
    } else if (row.at < signer.enrolled_at) {
        tell_bad(check, row, "dated %s, before the station was enrolled (%s)", row.at.c_str(),
                 signer.enrolled_at.c_str());
    }
    // The chain goes on from this row, bad or not.
    end->seq = row.seq;
    end->hash = checked->hash;
}

void walk_row(Check *check, const Checked *checked) {
    const JournalRow &row = checked->row;
    ++check->rows;
    long long bad_before = check->bad;
    walk_chain(check, checked);
    // A row that holds by itself but is not the older export's: that row was replaced since.
    auto older = check->older.find({row.station, row.seq});
    if (older != check->older.end()) {
        if (older->second != row.signature && check->bad == bad_before)
            tell_bad(check, row, "not the row %s has", check->older_name);
        check->older.erase(older);
    }
    // One fault is told once: not again for the next row's link to this one.
    if (checked->signer >= 0)
        check->chains[row.station].told = check->bad > bad_before;
}

} // namespace

void add_signer(Check *check, const std::string &name, const std::string &public_hex,
                const std::string &enrolled_at, const std::string &revoked_at) {
    Signer signer;
    signer.name = name;
    signer.key_valid = public_hex.size() == 2 * POOL_KEY_SIZE &&
                       decode_hex(public_hex.data(), public_hex.size(), signer.public_key,
                                  POOL_KEY_SIZE) == POOL_KEY_SIZE;
    signer.enrolled_at = enrolled_at;
    signer.revoked_at = revoked_at;
    check->signer_at[name] = static_cast<int>(check->signers.size());
    check->signers.push_back(signer);
}

[[gnu::format(printf, 3, 4)]] void tell_bad(Check *check, const JournalRow &row, const char *format,
                                            ...) {
    if (++check->bad > MAX_TOLD)
        return;
    std::printf("station %s, row %lld: ", shown_name(row.station).c_str(), row.seq);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

void check_slice(Check *check, std::vector<Checked> *slice) {
    for (Checked &checked : *slice)
        checked.signer = signer_of(check, checked.row.station);
    check_signatures(check, slice);
    for (const Checked &checked : *slice)
        walk_row(check, &checked);
    slice->clear();
}

VerifyResult check_verdict(Check *check, const char *against) {
    for (const auto &[place, signature] : check->older) {
        JournalRow row;
        row.station = place.first;
        row.seq = place.second;
        tell_bad(check, row, "in %s, missing here", against);
    }
    if (check->misplaced_unsigned > 0) {
        ++check->bad;
        std::printf("%lld unsigned rows were written after signing began\n",
                    check->misplaced_unsigned);
    }
    if (check->bad > MAX_TOLD)
        std::printf("... and %lld more bad rows\n", check->bad - MAX_TOLD);
    if (check->bad > 0) {
        std::printf("the record does not hold: %lld bad %s of %lld\n", check->bad,
                    check->bad == 1 ? "row" : "rows", check->rows);
        return RECORD_BROKEN;
    }
    std::printf("the record holds: %lld signed %s of %zu %s", check->rows,
                check->rows == 1 ? "row" : "rows", check->chains.size(),
                check->chains.size() == 1 ? "station" : "stations");
    if (against != nullptr)
        std::printf("; every row of %s is there unchanged", against);
    if (check->unsigned_rows > 0)
        std::printf("; %lld %s from before signing, kept as unsigned history (not checked)",
                    check->unsigned_rows, check->unsigned_rows == 1 ? "row" : "rows");
    std::printf("\n");
    return RECORD_HOLDS;
}
