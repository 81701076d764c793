#include "record/journal/chain_check.h"

#include "common/hex.h"
#include "common/station_name.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int MAX_THREADS = 16;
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
    std::size_t begin, end, size;
};

// Whether the row's signature holds by key in the form given (pool: "" for form 1).
bool signed_in_form(const std::uint8_t key[POOL_KEY_SIZE], const JournalRow &row,
                    const std::string &pool) {
    JournalRow as_signed = row;
    as_signed.pool = pool;
    return chain_signed_by(key, chain_form(as_signed), row.signature);
}

// Whether the row's signature holds by key in either form.
bool signed_in_either_form(const std::uint8_t key[POOL_KEY_SIZE], const JournalRow &row,
                           const std::string &pool) {
    return (!pool.empty() && signed_in_form(key, row, pool)) || signed_in_form(key, row, "");
}

// A row's hashes in both forms, and its signature checked where its chain does not prove it: a
// row of form 2 whose next row's prev is the hash of its form and signature is proven by that
// row, and so on up to the chain's newest row, whose signature is always checked. Enrolments and
// revocations (what the stations count by) and rows of form 1 are checked one by one.
void check_row(const Check *check, Checked *rows, std::size_t at, std::size_t size) {
    Checked *checked = &rows[at];
    const JournalRow &row = checked->row;
    const Checked *next = at + 1 < size && rows[at + 1].row.station == row.station &&
                                  rows[at + 1].row.seq == row.seq + 1
                              ? &rows[at + 1]
                              : nullptr;
    std::string form_1 = chain_form(row);
    char hash_1[ROW_HASH_HEX_SIZE], hash_2[ROW_HASH_HEX_SIZE] = "";
    chain_hash(form_1, hash_1);
    std::string form_2;
    if (!check->pool_key.empty()) {
        JournalRow named = row;
        named.pool = check->pool_key;
        form_2 = chain_form(named);
        chain_link(named, form_2, hash_2);
    }
    const Signer *signer =
        checked->signer >= 0 ? &check->signers[static_cast<std::size_t>(checked->signer)] : nullptr;
    bool known = signer != nullptr && signer->key_valid;
    // A row the next one links to as of form 1 is tried in that form alone: one signature a row.
    bool first_form = next != nullptr && next->row.prev == hash_1;
    if (known && !check->every_row && !form_2.empty() && next != nullptr &&
        next->row.prev == hash_2 && row.event != "enrolled" && row.event != "revoked") {
        checked->form = 2;
        checked->signed_ok = true;
    } else if (known && !form_2.empty() && !first_form &&
               chain_signed_by(signer->public_key, form_2, row.signature)) {
        checked->form = 2;
        checked->signed_ok = true;
    } else if (known && chain_signed_by(signer->public_key, form_1, row.signature)) {
        checked->form = 1;
        checked->signed_ok = true;
    } else {
        checked->form = 0;
        checked->signed_ok = false;
    }
    // A row whose signature holds in no form is linked as the next row takes it.
    bool second = checked->form == 2 || (checked->form == 0 && !form_2.empty() &&
                                         (next == nullptr || next->row.prev != hash_1));
    checked->hash = second ? hash_2 : hash_1;
}

void *check_share(void *argument) {
    const Share *share = static_cast<const Share *>(argument);
    for (std::size_t i = share->begin; i < share->end; ++i)
        check_row(share->check, share->rows, i, share->size);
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
        shares[t] = {check, rows->data(), begin, std::min(rows->size(), begin + each),
                     rows->size()};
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
    for (const Signer &other : check->signers)
        if (other.key_valid && other.name != row.station &&
            check->other_key_tries++ < OTHER_KEY_TRIES &&
            signed_in_either_form(other.public_key, row, check->pool_key)) {
            tell_bad(check, row, "signed by another key (station %s's)",
                     shown_name(other.name).c_str());
            return;
        }
    const Signer &signer = check->signers[static_cast<std::size_t>(checked->signer)];
    for (long long moved : {row.seq - 1, row.seq + 1}) {
        JournalRow placed = row;
        placed.seq = moved;
        if (signer.key_valid && moved > 0 &&
            signed_in_either_form(signer.public_key, placed, check->pool_key)) {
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
    // A chain of form 2 starts from the pool's key, the station's name and its key.
    if (end->seq == 0 && checked->form == 2) {
        char key[STATION_PUBLIC_HEX_SIZE], origin[ROW_HASH_HEX_SIZE];
        encode_hex(signer.public_key, POOL_KEY_SIZE, key, sizeof key);
        chain_origin(check->pool_key, row.station, key, origin);
        end->hash = origin;
    }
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
        if (end->seq == 0)
            tell_bad(check, row, "not the start of its chain (its prev is not its chain's origin)");
        else
            tell_bad(check, row, "not chained to row %lld (that row was changed or replaced)",
                     end->seq);
    } else if (end->form == 2 && checked->form == 1) {
        tell_bad(check, row,
                 "of the older form after one of the newer: not as its station wrote "
                 "it");
    } else if (signer.head_seq >= 0 && row.seq > signer.head_seq) {
        tell_bad(check, row,
                 "written after its station was revoked (the revocation signed by the pool's key "
                 "ended its chain at row %lld)",
                 signer.head_seq);
    } else if (signer.head_seq >= 0 && row.seq == signer.head_seq &&
               checked->hash != signer.head_hash) {
        tell_bad(check, row, "not the row its station's revocation ended its chain with");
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
    end->form = checked->form;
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
    // The checkpoint's head of this chain: this row, as it was.
    auto head = check->heads.find(row.station);
    if (head != check->heads.end() && head->second.first == row.seq) {
        if (head->second.second != checked->hash && check->bad == bad_before)
            tell_bad(check, row, "not the row %s has", check->older_name);
        check->heads.erase(head);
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

namespace {

// (name: as shown, escaped where the record's name breaks the rule.)
[[gnu::format(printf, 3, 4)]] void tell_station(Check *check, const std::string &name,
                                                const char *format, ...) {
    if (++check->bad > MAX_TOLD || check->quiet)
        return;
    std::printf("station %s: ", name.c_str());
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// What an enrolment row of the holder's says: "enrolled NAME (public key KEY)", "revoked NAME".
void take_enrolment(Check *check, const JournalRow &row) {
    const std::string key_mark = " (public key ";
    if (!row.message)
        return;
    const std::string &message = *row.message;
    if (row.event == "enrolled" && message.rfind("enrolled ", 0) == 0 && message.back() == ')') {
        std::size_t mark = message.rfind(key_mark);
        if (mark == std::string::npos || mark < 9)
            return;
        std::string name = message.substr(9, mark - 9);
        std::string key =
            message.substr(mark + key_mark.size(), message.size() - 1 - mark - key_mark.size());
        if (check->enrolled.count(name) == 0)
            check->enrolled[name] = Enrolment{key, row.at, "", -1, ""};
    } else if (row.event == "revoked" && message.rfind("revoked ", 0) == 0) {
        // "revoked NAME (chain head SEQ HASH)"; before heads were recorded, "revoked NAME".
        const std::string head_mark = " (chain head ";
        std::string name = message.substr(8);
        long long head_seq = -1;
        std::string head_hash;
        std::size_t mark = message.rfind(head_mark);
        if (mark != std::string::npos && mark >= 8 && message.back() == ')') {
            std::string head = message.substr(mark + head_mark.size(),
                                              message.size() - 1 - mark - head_mark.size());
            std::size_t space = head.find(' ');
            char *end = nullptr;
            long long seq = std::strtoll(head.c_str(), &end, 10);
            if (space != std::string::npos && end == head.c_str() + space && seq >= 0) {
                name = message.substr(8, mark - 8);
                head_seq = seq;
                head_hash = head.substr(space + 1);
            }
        }
        auto found = check->enrolled.find(name);
        if (found != check->enrolled.end() && found->second.revoked_at.empty()) {
            found->second.revoked_at = row.at;
            found->second.head_seq = head_seq;
            found->second.head_hash = head_hash;
        }
    }
}

} // namespace

void prepare_signers(Check *check, const std::vector<StationRecord> &listed,
                     const std::vector<JournalRow> &enrolments) {
    if (check->pool_key.empty()) {
        for (const StationRecord &station : listed)
            add_signer(check, station.name, station.public_key, station.enrolled_at,
                       station.revoked_at);
        return;
    }
    std::uint8_t pool[POOL_KEY_SIZE] = {};
    decode_hex(check->pool_key.data(), check->pool_key.size(), pool, sizeof pool);
    const StationRecord *holder = nullptr;
    for (const StationRecord &station : listed)
        if (holder == nullptr && station.public_key == check->pool_key)
            holder = &station;
    if (holder == nullptr) {
        tell_station(check, "(none)",
                     "no station of the record has the pool's key %s: none counts as enrolled",
                     shown_name(check->pool_key).c_str());
        return;
    }
    check->holder = holder->name;
    for (const JournalRow &row : enrolments)
        if (row.station == holder->name && signed_in_either_form(pool, row, check->pool_key))
            take_enrolment(check, row);
    add_signer(check, holder->name, check->pool_key, holder->enrolled_at, "");
    for (const auto &[name, enrolment] : check->enrolled)
        if (name != holder->name) {
            add_signer(check, name, enrolment.public_key, enrolment.enrolled_at,
                       enrolment.revoked_at);
            check->signers.back().head_seq = enrolment.head_seq;
            check->signers.back().head_hash = enrolment.head_hash;
        }
    for (const auto &[name, key] : check->older_keys) {
        auto counted = check->enrolled.find(name);
        std::string now = name == holder->name               ? check->pool_key
                          : counted != check->enrolled.end() ? counted->second.public_key
                                                             : "";
        if (now != key)
            tell_station(check, shown_name(name),
                         "its key in %s, %s, is not the key it has here (%s)", check->older_name,
                         shown_name(key).c_str(), now.empty() ? "none" : shown_name(now).c_str());
    }
    for (const StationRecord &station : listed) {
        if (&station == holder)
            continue;
        auto found = check->enrolled.find(station.name);
        if (found == check->enrolled.end()) {
            tell_station(check, shown_name(station.name),
                         "no row signed by the pool's key enrolled it (its key on record %s): "
                         "its rows do not count",
                         shown_name(station.public_key).c_str());
        } else if (found->second.public_key != station.public_key) {
            tell_station(check, shown_name(station.name),
                         "its key on record %s is not the one the pool's key enrolled it with "
                         "(%s)",
                         shown_name(station.public_key).c_str(),
                         shown_name(found->second.public_key).c_str());
        } else if (found->second.revoked_at != station.revoked_at) {
            tell_station(check, shown_name(station.name),
                         "revoked at %s on record, but at %s by the pool's key",
                         station.revoked_at.empty() ? "no time" : station.revoked_at.c_str(),
                         found->second.revoked_at.empty() ? "no time"
                                                          : found->second.revoked_at.c_str());
        }
    }
}

[[gnu::format(printf, 3, 4)]] void tell_bad(Check *check, const JournalRow &row, const char *format,
                                            ...) {
    if (++check->bad > MAX_TOLD || check->quiet)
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
    if (check->progress != nullptr)
        progress_show(check->progress, check->rows, check->rows);
    slice->clear();
}

bool check_clean(const Check *check) {
    for (const Signer &signer : check->signers) {
        auto end = check->chains.find(signer.name);
        if (signer.head_seq > (end == check->chains.end() ? 0 : end->second.seq))
            return false;
    }
    return check->bad == 0 && check->older.empty() && check->heads.empty() &&
           check->misplaced_unsigned == 0;
}

void tell_pool_key(const Check *check, bool pool_key_given) {
    if (pool_key_given)
        return;
    if (check->pool_key.empty())
        std::printf("the record names no pool's signing key: its stations checked as it lists "
                    "them (give --pool-key to check them from the pool's key)\n");
    else
        std::printf("checked from the pool's signing key as the record itself has it, %s (give "
                    "--pool-key to check it from the one you hold)\n",
                    shown_name(check->pool_key).c_str());
}

VerifyResult check_verdict(Check *check, const char *against) {
    // A revoked station's rows up to where its revocation ended its chain are all there.
    for (const Signer &signer : check->signers) {
        auto end = check->chains.find(signer.name);
        long long seen = end == check->chains.end() ? 0 : end->second.seq;
        if (signer.head_seq > seen) {
            JournalRow row;
            row.station = signer.name;
            row.seq = signer.head_seq;
            tell_bad(check, row,
                     "missing: its revocation ended its chain here, but its rows end at row %lld",
                     seen);
        }
    }
    for (const auto &[name, head] : check->heads) {
        JournalRow row;
        row.station = name;
        row.seq = head.first;
        tell_bad(check, row, "in %s, missing here", against);
    }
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
