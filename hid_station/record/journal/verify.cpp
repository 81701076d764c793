// The record proving itself from the database: every station's chain read in slices along the
// journal's (station, seq) index and checked (chain_check.h), and the signed export written.
#include "record/journal/verify.h"

#include "messages.h"
#include "record/database/runner.h"
#include "record/journal/journal.h"
#include "record/journal/key_check.h"
#include "record/journal/signed_export.h"

#include <cerrno>
#include <cstring>
#include <vector>

using namespace store_db;

namespace {

// Checks the signed journal in the database and writes it out as the signed export, both by
// walking the signed rows in slices ordered by station and seq. A verification fills one Check in
// a fixed order: the older export or checkpoint, the stations and signed enrolments, the counts of
// unsigned rows, the chains slice by slice, and last the keys table. The export walks the same
// slices but writes each row without checking it. The list of counted stations needs only the
// preparation from stations and enrolments, no chain walk.
constexpr auto CHAIN_ROWS_TEXT =
    sql_join("SELECT station, ", LAST_ROW_COLUMNS,
             " FROM journal WHERE seq IS NOT NULL AND (station, seq) > ($1, $2)"
             " ORDER BY station, seq LIMIT $3");
constexpr Sql CHAIN_ROWS = {"reading the journal's signed rows", CHAIN_ROWS_TEXT.data()};
// The rows from before signing, and those of them written after a signed row (none should be).
constexpr Sql UNSIGNED_ROWS = {
    "counting the unsigned rows",
    "SELECT count(*), coalesce(sum(CASE WHEN id > (SELECT min(id) FROM journal"
    " WHERE seq IS NOT NULL) THEN 1 ELSE 0 END), 0) FROM journal WHERE seq IS NULL"};
// (Their seq and prev_hash NULL: read as none.)
constexpr auto UNSIGNED_HISTORY_TEXT =
    sql_join("SELECT station, ", LAST_ROW_COLUMNS, " FROM journal WHERE seq IS NULL ORDER BY id");
constexpr Sql UNSIGNED_HISTORY = {"reading the unsigned rows", UNSIGNED_HISTORY_TEXT.data()};
// The enrolments and revocations, which the stations count by.
constexpr auto ENROLMENTS_TEXT =
    sql_join("SELECT station, ", LAST_ROW_COLUMNS,
             " FROM journal WHERE seq IS NOT NULL AND event IN ('enrolled', 'revoked')"
             " ORDER BY station, seq");
constexpr Sql ENROLMENTS = {"reading the enrolments", ENROLMENTS_TEXT.data()};

// --- the database ---

// Reads the signed enrolments and revocations. Returns 0, or -1 (printed).
int read_enrolments(KeyStore *store, std::vector<JournalRow> *enrolments) {
    Rows rows = run(store, ENROLMENTS);
    while (next_row(store, &rows))
        enrolments->push_back(last_row_of(&rows, 1, text(&rows, 0).c_str()));
    // The loop above ends the same way when the rows run out and when reading fails; finish tells
    // the two apart.
    return finish(&rows) ? 0 : -1;
}

// A return of 0 says that the record could be read through, not that it holds: what was found
// wrong stays in check, for check_clean and check_verdict.
int check_database(KeyStore *store, Check *check) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    std::vector<JournalRow> enrolments;
    if (read_enrolments(store, &enrolments) != 0)
        return -1;
    prepare_signers(check, stations, enrolments);
    long long counts[2] = {};
    // An aggregate without GROUP BY gives exactly one row, even from an empty journal, so any
    // other result is a failure. With unsigned rows 1, 2 and 5 and the first signed row at id 4,
    // the counts are 3 and 1.
    if (first_row_numbers(store, UNSIGNED_ROWS, {}, counts, 2) != 1)
        return -1;
    check->unsigned_rows = counts[0];
    check->misplaced_unsigned = counts[1];
    std::string after_station;
    long long after_seq = 0;
    std::vector<Checked> slice;
    // Each round resumes after the last row read instead of using an offset: after station B, seq
    // 40, the next slice starts at B's 41 or, if B has no more, at the next station's first row.
    // As seq is above 0, starting from 0 skips no first row.
    for (;;) {
        Rows rows =
            run(store, CHAIN_ROWS,
                {text_of(after_station.c_str()), integer_of(after_seq), integer_of(SLICE_ROWS)});
        while (next_row(store, &rows)) {
            Checked checked;
            checked.row = last_row_of(&rows, 1, text(&rows, 0).c_str());
            slice.push_back(std::move(checked));
        }
        if (!finish(&rows))
            return -1;
        // Every chain walked: the keys table against the bindings signed.
        if (slice.empty())
            return check_keys(store, check);
        // The position is copied before check_slice gets the slice to work on. The next round
        // appends to the same vector and takes an empty one as the end, so the loop relies on
        // check_slice emptying it.
        after_station = slice.back().row.station;
        after_seq = slice.back().row.seq;
        check_slice(check, &slice);
    }
}

} // namespace

// Keeps a listed station only if it is the holder, or if its signed enrolment names the same
// public key and is not revoked. The caller's list is cleared only once both reads succeed, so it
// is unchanged on failure.
int store_counted_stations(KeyStore *store, const char *pool_hex,
                           std::vector<StationRecord> *stations) {
    std::vector<StationRecord> listed;
    if (store_stations(store, &listed) != 0)
        return -1;
    std::vector<JournalRow> enrolments;
    if (read_enrolments(store, &enrolments) != 0)
        return -1;
    Check check;
    check.pool_key = pool_hex;
    check.quiet = true;
    prepare_signers(&check, listed, enrolments);
    stations->clear();
    for (const StationRecord &station : listed) {
        auto found = check.enrolled.find(station.name);
        bool counted =
            station.name == check.holder ||
            (found != check.enrolled.end() && found->second.public_key == station.public_key &&
             found->second.revoked_at.empty());
        // A revocation in the stations table alone is enough to leave a station out, the holder
        // included.
        if (counted && station.revoked_at.empty())
            stations->push_back(station);
    }
    return 0;
}

int store_export_signed(KeyStore *store, FILE *out, bool progress_asked) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    std::string signing_key;
    if (store_pool_signing_key(store, &signing_key) < 0)
        return -1;
    int error = export_pool(out, store->public_key, signing_key.c_str());
    // The first write error is kept, and nothing more is written after it.
    for (const StationRecord &station : stations)
        if (error == 0)
            error = export_station(out, station);
    Progress progress;
    progress_start(&progress, "exporting the signed record", "rows", 0, progress_asked);
    long long written = 0;
    bool read = true;
    Rows history = run(store, UNSIGNED_HISTORY);
    while (error == 0 && next_row(store, &history)) {
        JournalRow row = last_row_of(&history, 1, text(&history, 0).c_str());
        error = export_row(out, "unsigned", row);
        ++written;
    }
    // finish stands first so that it runs whatever read holds, also when a write error ended the
    // loop early.
    read = finish(&history) && read;
    std::string after_station;
    long long after_seq = 0;
    // Only an empty slice ends the walk: two and a half slices of rows take four reads.
    for (bool more = true; more && read && error == 0;) {
        Rows rows =
            run(store, CHAIN_ROWS,
                {text_of(after_station.c_str()), integer_of(after_seq), integer_of(SLICE_ROWS)});
        more = false;
        // The slice's parameters stay as bound until the statement is finished: SQLite reads
        // them as it steps.
        std::string last_station;
        long long last_seq = 0;
        while (error == 0 && next_row(store, &rows)) {
            JournalRow row = last_row_of(&rows, 1, text(&rows, 0).c_str());
            error = export_row(out, "row", row);
            last_station = row.station;
            last_seq = row.seq;
            more = true;
            ++written;
        }
        read = finish(&rows) && read;
        progress_show(&progress, written, written);
        after_station = last_station;
        after_seq = last_seq;
    }
    // Buffered output may fail only when flushed, on a full disk for example, so success is not
    // reported before this.
    if (error == 0 && std::fflush(out) != 0)
        error = errno;
    progress_end(&progress, written);
    if (error != 0)
        print_error("writing the signed record: %s", std::strerror(error));
    return read && error == 0 ? 0 : -1;
}

VerifyResult verify_record(KeyStore *store, const char *against, const char *pool_key,
                           bool every_row_asked, bool progress_asked) {
    std::string named;
    if (pool_key == nullptr && store_pool_signing_key(store, &named) < 0)
        return VERIFY_FAILED;
    // Kept between calls, so each pass resets it below and reads the older record again; two
    // verifications must not run at once.
    static Check check; // one check a process
    // First fast and quiet; a record that does not hold is checked again, row by row, aloud (at
    // once when every row is asked for).
    for (int pass = every_row_asked ? 1 : 0; pass < 2; ++pass) {
        bool every_row = pass == 1;
        check = Check{};
        check.pool_key = pool_key != nullptr ? pool_key : named;
        check.every_row = every_row;
        check.quiet = !every_row;
        check.older_name = against;
        if (against != nullptr && read_older(against, &check) != 0)
            return VERIFY_FAILED;
        // Told on the first pass run, whichever it is, so a second pass does not repeat it.
        if (pass == (every_row_asked ? 1 : 0))
            tell_pool_key(&check, pool_key != nullptr);
        Progress progress;
        progress_start(&progress, every_row ? "checking every row" : "verifying", "rows", 0,
                       progress_asked);
        check.progress = &progress;
        int checked = check_database(store, &check);
        progress_end(&progress, check.rows);
        // Tested before check_clean, since a check cut short may have found nothing wrong yet.
        if (checked != 0)
            return VERIFY_FAILED;
        if (check_clean(&check)) {
            // The fast pass was quiet; the verdict that follows has to be printed.
            check.quiet = false;
            break;
        }
    }
    return check_verdict(&check, against);
}
