// The signed record checked, row by row in each station's chain: from the database in slices
// along the journal's (station, seq) index, or from a signed export one line at a time, so that a
// million rows take no more memory than a slice. The signatures of a slice are checked on every
// processor at once; the chain itself is walked in order.
#include "record/verify.h"

#include "common/hex.h"
#include "messages.h"
#include "record/database/runner.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <jansson.h>
#include <map>
#include <pthread.h>
#include <unistd.h>
#include <vector>

using namespace store_db;

namespace {

// Both the LIMIT of each database read and the number of export rows gathered before they are
// checked, so it bounds the rows held in memory at once.
constexpr int SLICE_ROWS = 16384;
// Sizes the fixed arrays of check_signatures, which never uses more shares than this, however many
// processors are online.
constexpr int MAX_THREADS = 16;
constexpr int MAX_TOLD = 50; // bad rows printed one by one; the rest counted

// Each slice starts just past the (station, seq) pair of the last row read, so no row is skipped
// or read twice at a slice's edge. The columns are read by position: the station is 0,
// LAST_ROW_COLUMNS start at 1 and the signature is 10. A column added to LAST_ROW_COLUMNS moves
// the signature, and both loops that read these rows must follow.
constexpr auto CHAIN_ROWS_TEXT =
    sql_join("SELECT station, ", LAST_ROW_COLUMNS,
             ", signature FROM journal WHERE seq IS NOT NULL AND (station, seq) > ($1, $2)"
             " ORDER BY station, seq LIMIT $3");
constexpr Sql CHAIN_ROWS = {"reading the journal's signed rows", CHAIN_ROWS_TEXT.data()};
// The rows from before signing, and those of them written after a signed row (none should be).
constexpr Sql UNSIGNED_ROWS = {
    "counting the unsigned rows",
    "SELECT count(*), coalesce(sum(CASE WHEN id > (SELECT min(id) FROM journal"
    " WHERE seq IS NOT NULL) THEN 1 ELSE 0 END), 0) FROM journal WHERE seq IS NULL"};
// Read by position in store_export_signed, where column 0, the id, serves only for the order.
constexpr Sql UNSIGNED_HISTORY = {
    "reading the unsigned rows",
    "SELECT id, at, station, slot, chip_id, key_number, event, message, batch FROM journal"
    " WHERE seq IS NULL ORDER BY id"};

// A station as the check knows it.
struct Signer {
    std::string name;
    std::uint8_t public_key[POOL_KEY_SIZE] = {};
    // False when the key on record is not a whole key in hexadecimal. The station is still known
    // then, but no signature of its rows can hold.
    bool key_valid = false;
    std::string enrolled_at, revoked_at;
};

// Where a station's chain has got to.
struct ChainEnd {
    // 0 before the first row, so a chain must begin at row 1, with CHAIN_START as its prev.
    long long seq = 0;
    std::string hash = CHAIN_START;
    bool told = false; // that row was told bad: the next is not told again for its link to it
};

// A row read, and what the signature check found.
struct Checked {
    JournalRow row;
    int signer = -1; // the row's station among the signers; -1: none such
    // Computed from the row's own fields by check_share; the next row of the station must carry it
    // as its prev.
    std::string hash;
    bool signed_ok = false;
};

// The state of one whole check, kept across slices. The worker threads only read signers; the
// chains, the older rows and the counts are changed by the calling thread alone, so nothing here
// needs a lock.
struct Check {
    std::vector<Signer> signers;
    std::map<std::string, ChainEnd> chains;
    // The older export's rows not seen yet: (station, seq) and the signature.
    std::map<std::pair<std::string, long long>, std::string> older;
    const char *older_name = nullptr;
    // The faults counted in bad include those past MAX_TOLD that are not printed, and rows that
    // only the older export has, which are not in rows.
    long long rows = 0, bad = 0, unsigned_rows = 0, misplaced_unsigned = 0;
};

// Gives an index that Checked can keep, or -1. A station has to be added before the slice with its
// rows is checked: otherwise those rows are told as coming from a station not enrolled.
int signer_of(const Check *check, const std::string &name) {
    for (std::size_t i = 0; i < check->signers.size(); ++i)
        if (check->signers[i].name == name)
            return static_cast<int>(i);
    return -1;
}

void add_signer(Check *check, const std::string &name, const std::string &public_hex,
                const std::string &enrolled_at, const std::string &revoked_at) {
    Signer signer;
    signer.name = name;
    // The length is checked first, so that only a text of exactly two digits for each byte is
    // decoded, and the decoder must then fill the whole key. A bad key does not drop the station:
    // its rows are told for their signatures, not as those of an unknown station.
    signer.key_valid = public_hex.size() == 2 * POOL_KEY_SIZE &&
                       decode_hex(public_hex.data(), public_hex.size(), signer.public_key,
                                  POOL_KEY_SIZE) == POOL_KEY_SIZE;
    signer.enrolled_at = enrolled_at;
    signer.revoked_at = revoked_at;
    check->signers.push_back(signer);
}

[[gnu::format(printf, 3, 4)]] void tell_bad(Check *check, const JournalRow &row, const char *format,
                                            ...) {
    // Counted before the limit is looked at, so the total stays right when printing stops. With 53
    // bad rows, 50 are printed here and verify_record adds "and 3 more".
    if (++check->bad > MAX_TOLD)
        return;
    std::printf("station %s, row %lld: ", row.station.c_str(), row.seq);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// --- the signatures of a slice, on every processor ---

struct Share {
    // A half-open range of the slice, begin to end - 1. The ranges of two shares never overlap,
    // which lets the threads write to the same vector without a lock.
    const Check *check;
    Checked *rows;
    std::size_t begin, end;
};

// Runs as a thread's start routine and is also called directly by check_signatures. It writes only
// the hash and signed_ok of its own rows, and prints nothing: the faults are told later, in order,
// by walk_chain.
void *check_share(void *argument) {
    const Share *share = static_cast<const Share *>(argument);
    for (std::size_t i = share->begin; i < share->end; ++i) {
        Checked *checked = &share->rows[i];
        std::string form = chain_form(checked->row);
        char hash[ROW_HASH_HEX_SIZE];
        chain_hash(form, hash);
        // Kept even when the signature fails or the station is unknown to the pool, since
        // walk_chain goes on from a bad row's hash too.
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
    // sysconf gives -1 when the number is not known; one share, checked on the calling thread,
    // then does all the work.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = online < 1 ? 1 : online > MAX_THREADS ? MAX_THREADS : static_cast<int>(online);
    // Rounded up, so that the shares cover every row. 16384 rows on 6 processors give 2731 a share
    // and 2729 in the last; rounded down, 2730 each would leave 4 rows unchecked.
    std::size_t each =
        (rows->size() + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
    // On this function's stack, and read by the workers while they run, so the function must not
    // return before all of them are joined.
    Share shares[MAX_THREADS];
    pthread_t workers[MAX_THREADS];
    bool started[MAX_THREADS] = {};
    for (int t = 0; t < threads; ++t) {
        // Held to the slice's size for when there are fewer rows than threads: 3 rows on 8 threads
        // make shares of one row, and from the fourth on begin and end are both 3, an empty share.
        std::size_t begin = std::min(rows->size(), each * static_cast<std::size_t>(t));
        shares[t] = {check, rows->data(), begin, std::min(rows->size(), begin + each)};
        // The last share, or any that can't have a thread, is checked here.
        started[t] =
            t + 1 < threads && pthread_create(&workers[t], nullptr, check_share, &shares[t]) == 0;
        if (!started[t])
            check_share(&shares[t]);
    }
    // Only threads that were started have a valid handle to join. After this every hash and
    // signed_ok is written, and the chain can be walked.
    for (int t = 0; t < threads; ++t)
        if (started[t])
            pthread_join(workers[t], nullptr);
}

// --- the chain, in order ---

// Why a row's signature does not hold: signed by another station, or signed in another place of
// the chain (its sequence number changed), or else edited or made up.
void tell_bad_signature(Check *check, const Checked *checked) {
    // Called only for a row whose station is known, as the signer index is used unchecked below.
    // It tries one key after another, work that is spent only on rows already found bad.
    const JournalRow &row = checked->row;
    std::string form = chain_form(row);
    for (const Signer &other : check->signers)
        if (other.key_valid && other.name != row.station &&
            chain_signed_by(other.public_key, form, row.signature)) {
            tell_bad(check, row, "signed by another key (station %s's)", other.name.c_str());
            return;
        }
    const Signer &signer = check->signers[static_cast<std::size_t>(checked->signer)];
    // Only the two neighbouring places are tried: row 7 is tested as row 6 and as row 8, and row 1
    // only as row 2, since no row is numbered 0. A row moved further is told as edited.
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
    // Returns before an entry is made in chains, so that the stations counted at the end are
    // enrolled ones only.
    if (checked->signer < 0) {
        tell_bad(check, row, "from a station not enrolled in this pool");
        return;
    }
    const Signer &signer = check->signers[static_cast<std::size_t>(checked->signer)];
    // The first row of a station makes its entry here, at sequence 0 and CHAIN_START.
    ChainEnd *end = &check->chains[row.station];
    // The chain does not move back for such a row. In the order 1, 2, 3, 2, 4 the second 2 is
    // told, and 4 is then still the row expected after 3.
    if (row.seq <= end->seq) {
        if (row.seq == end->seq)
            tell_bad(check, row, "duplicated: a second row with this sequence number");
        else
            tell_bad(check, row, "out of order: after row %lld", end->seq);
        return;
    }
    // From here on a row is told for the first fault that fits, not for each. A gap is one fault
    // whatever its length: after row 4, row 6 tells of row 5 missing, and row 7 of rows 5 to 6.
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
    // The hash computed from the row as it is now, so a changed row shows up in the next row's
    // prev as well; the told flag keeps that from being a second fault.
    end->hash = checked->hash;
}

void walk_row(Check *check, const Checked *checked) {
    const JournalRow &row = checked->row;
    ++check->rows;
    // Comparing the count with this one tells whether walk_chain, which returns nothing, found the
    // row bad.
    long long bad_before = check->bad;
    walk_chain(check, checked);
    // A row that holds by itself but is not the older export's: that row was replaced since.
    auto older = check->older.find({row.station, row.seq});
    if (older != check->older.end()) {
        if (older->second != row.signature && check->bad == bad_before)
            tell_bad(check, row, "not the row %s has", check->older_name);
        // Each row met is taken out, so what is left once all rows are walked is what the older
        // export has and this record lacks.
        check->older.erase(older);
    }
    // One fault is told once: not again for the next row's link to this one.
    if (checked->signer >= 0)
        check->chains[row.station].told = check->bad > bad_before;
}

// The order matters: the signers are looked up first because the threads use the index, and the
// chain is walked only when all hashes are there. The slice is left empty for the caller to fill
// again; an empty one does no harm.
void check_slice(Check *check, std::vector<Checked> *slice) {
    for (Checked &checked : *slice)
        checked.signer = signer_of(check, checked.row.station);
    check_signatures(check, slice);
    for (const Checked &checked : *slice)
        walk_row(check, &checked);
    slice->clear();
}

// --- the database ---

int check_database(KeyStore *store, Check *check) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    for (const StationRecord &station : stations)
        add_signer(check, station.name, station.public_key, station.enrolled_at,
                   station.revoked_at);
    long long counts[2] = {};
    // A count without GROUP BY gives one row even for an empty journal, so anything but 1 is a
    // failure. The coalesce in the query is for the sum, which is NULL when there are no unsigned
    // rows.
    if (first_row_numbers(store, UNSIGNED_ROWS, {}, counts, 2) != 1)
        return -1;
    check->unsigned_rows = counts[0];
    check->misplaced_unsigned = counts[1];
    // The place of the last row read. A station's chain may be cut by a slice's edge, as its state
    // goes on in check->chains.
    std::string after_station;
    long long after_seq = 0;
    std::vector<Checked> slice;
    for (;;) {
        Rows rows =
            run(store, CHAIN_ROWS,
                {text_of(after_station.c_str()), integer_of(after_seq), integer_of(SLICE_ROWS)});
        while (next_row(store, &rows)) {
            Checked checked;
            checked.row = last_row_of(&rows, 1, text(&rows, 0).c_str());
            checked.row.signature = text(&rows, 10);
            slice.push_back(std::move(checked));
        }
        // next_row ending the loop does not tell the end of the rows from a failure; finish does.
        // Without this a read broken off would pass for a shorter journal.
        if (!finish(&rows))
            return -1;
        // The end is an empty slice, not a short one: 20000 rows take three queries, of 16384,
        // 3616 and 0 rows.
        if (slice.empty())
            return 0;
        // Taken before check_slice, which clears the slice.
        after_station = slice.back().row.station;
        after_seq = slice.back().row.seq;
        check_slice(check, &slice);
    }
}

// --- the signed export: JSON lines ---

std::string string_of(json_t *object, const char *name) {
    // Jansson gives NULL for a missing member, for a value that is not a string and for a NULL
    // object, so this can be called on a line that did not parse.
    const char *value = json_string_value(json_object_get(object, name));
    return value != nullptr ? value : "";
}

// Keeps a null apart from an empty text, as the export does, so that the row is rebuilt with the
// fields it was written from.
std::optional<std::string> optional_of(json_t *object, const char *name) {
    const char *value = json_string_value(json_object_get(object, name));
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

long long number_of(json_t *object, const char *name) {
    json_t *value = json_object_get(object, name);
    // A null becomes 0, the row's way of saying none, which number_or_null turns back into null on
    // writing.
    return json_is_integer(value) ? json_integer_value(value) : 0;
}

// The reverse of row_object. A signed field that one of the two handles differently changes the
// row's form, and its signature no longer holds.
JournalRow row_of(json_t *object) {
    JournalRow row;
    row.station = string_of(object, "station");
    row.seq = number_of(object, "seq");
    row.prev = string_of(object, "prev");
    row.at = string_of(object, "at");
    row.event = string_of(object, "event");
    row.slot = optional_of(object, "slot");
    row.chip_id = optional_of(object, "chip_id");
    row.key_number = number_of(object, "key_number");
    row.batch = number_of(object, "batch");
    row.message = optional_of(object, "message");
    row.signature = string_of(object, "signature");
    return row;
}

// Reads a signed export line by line: its stations into check (unless older) and its rows into
// check's slices, or, for older, into check->older. Returns 0, or -1 (printed).
int read_export(const char *path, Check *check, bool older) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        print_error("can't open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // getline allocates this buffer and enlarges it as needed, for all lines; it is freed once
    // after the loop, on failure too.
    char *line = nullptr;
    std::size_t size = 0;
    long long number = 0;
    int status = 0;
    std::vector<Checked> slice;
    while (status == 0 && getline(&line, &size, file) >= 0) {
        ++number;
        json_error_t error;
        // A line that names a member twice is refused, so there is no question of which of the two
        // values was checked.
        json_t *object = json_loads(line, JSON_REJECT_DUPLICATES, &error);
        std::string type = string_of(object, "type");
        // Only a line without a type stops the reading. Other types than those below, such as the
        // pool's line, are passed over, as are the station and unsigned lines of the older export.
        if (object == nullptr || type.empty()) {
            print_error("%s: line %lld is not a line of a signed export", path, number);
            status = -1;
        } else if (type == "station" && !older) {
            add_signer(check, string_of(object, "name"), string_of(object, "public_key"),
                       string_of(object, "enrolled_at"), string_of(object, "revoked_at"));
        } else if (type == "row" && older) {
            check->older[{string_of(object, "station"), number_of(object, "seq")}] =
                string_of(object, "signature");
        } else if (type == "row") {
            Checked checked;
            checked.row = row_of(object);
            slice.push_back(std::move(checked));
            // A full slice is checked at once, before more lines are read, to keep memory bounded.
            if (slice.size() == SLICE_ROWS)
                check_slice(check, &slice);
        } else if (type == "unsigned" && !older) {
            ++check->unsigned_rows;
        }
        // Does nothing for NULL, so a line that did not parse needs no case of its own.
        json_decref(object);
    }
    // getline gives -1 at the end of the file and on an error alike.
    if (status == 0 && std::ferror(file)) {
        print_error("can't read %s: %s", path, std::strerror(errno));
        status = -1;
    }
    // The rows left since the last full slice, which would otherwise go unchecked.
    if (status == 0 && !older)
        check_slice(check, &slice);
    std::free(line);
    std::fclose(file);
    return status;
}

// --- writing the export ---

json_t *text_or_null(const std::optional<std::string> &value) {
    return value ? json_string(value->c_str()) : json_null();
}

json_t *number_or_null(long long number) {
    return number != 0 ? json_integer(number) : json_null();
}

// Writes one object as a line, and frees it. Returns 0, or an errno.
int write_line(FILE *out, json_t *object) {
    // json_dumpf ends no line itself, and line breaks inside a text are escaped, so each object
    // takes exactly one line, as read_export needs. A NULL object, one that could not be made,
    // counts as a failed write.
    int failed =
        object == nullptr ||
        json_dumpf(object, out, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII) != 0 ||
        std::fputc('\n', out) == EOF;
    json_decref(object);
    // A failure to build the object may leave errno at 0; EIO then keeps the caller from taking
    // the failure for success.
    return failed ? (errno != 0 ? errno : EIO) : 0;
}

json_t *row_object(const char *type, const JournalRow &row) {
    json_t *object = json_object();
    json_object_set_new(object, "type", json_string(type));
    json_object_set_new(object, "station", json_string(row.station.c_str()));
    // A seq of 0 marks an unsigned row, which is written without seq, prev and signature. The
    // values set here belong to the object from then on, and go when write_line frees it.
    if (row.seq != 0) {
        json_object_set_new(object, "seq", json_integer(row.seq));
        json_object_set_new(object, "prev", json_string(row.prev.c_str()));
    }
    json_object_set_new(object, "at", json_string(row.at.c_str()));
    json_object_set_new(object, "event", json_string(row.event.c_str()));
    json_object_set_new(object, "slot", text_or_null(row.slot));
    json_object_set_new(object, "chip_id", text_or_null(row.chip_id));
    json_object_set_new(object, "key_number", number_or_null(row.key_number));
    json_object_set_new(object, "batch", number_or_null(row.batch));
    json_object_set_new(object, "message", text_or_null(row.message));
    if (row.seq != 0)
        json_object_set_new(object, "signature", json_string(row.signature.c_str()));
    return object;
}

} // namespace

int store_export_signed(KeyStore *store, FILE *out) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    // The pool and the stations are written ahead of the rows, because read_export must know a
    // station before it checks a slice with its rows.
    int error =
        write_line(out, json_pack("{s:s, s:s}", "type", "pool", "public_key", store->public_key));
    for (const StationRecord &station : stations) {
        json_t *object = json_pack("{s:s, s:s, s:s, s:s}", "type", "station", "name",
                                   station.name.c_str(), "public_key", station.public_key.c_str(),
                                   "enrolled_at", station.enrolled_at.c_str());
        json_object_set_new(object, "revoked_at",
                            station.revoked_at.empty() ? json_null()
                                                       : json_string(station.revoked_at.c_str()));
        // The first error is the one kept. After it nothing more is written, but each object made
        // still has to be freed.
        if (error == 0)
            error = write_line(out, object);
        else
            json_decref(object);
    }
    // A failed read is kept apart from a failed write, since only the write's errno is printed at
    // the end.
    bool read = true;
    Rows history = run(store, UNSIGNED_HISTORY);
    while (error == 0 && next_row(store, &history)) {
        JournalRow row;
        row.at = text(&history, 1);
        row.station = text(&history, 2);
        row.slot = text_or_null(&history, 3);
        row.chip_id = text_or_null(&history, 4);
        row.key_number = is_null(&history, 5) ? 0 : integer(&history, 5);
        row.event = text(&history, 6);
        row.message = text_or_null(&history, 7);
        row.batch = is_null(&history, 8) ? 0 : integer(&history, 8);
        error = write_line(out, row_object("unsigned", row));
    }
    // finish comes first in the expression so that it runs whatever read holds, and it runs after
    // a failed write too, which leaves the loop with the statement still open.
    read = finish(&history) && read;
    std::string after_station;
    long long after_seq = 0;
    // Goes on as long as the last slice had a row, so the last query is one that finds none.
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
            row.signature = text(&rows, 10);
            error = write_line(out, row_object("row", row));
            last_station = row.station;
            last_seq = row.seq;
            more = true;
        }
        read = finish(&rows) && read;
        after_station = last_station;
        after_seq = last_seq;
    }
    // Output still in the buffer may fail only when it is flushed, on a full disk for example;
    // without this the export would be reported as complete.
    if (error == 0 && std::fflush(out) != 0)
        error = errno;
    if (error != 0)
        print_error("writing the signed record: %s", std::strerror(error));
    return read && error == 0 ? 0 : -1;
}

VerifyResult verify_record(KeyStore *store, const char *file, const char *against) {
    static Check check; // one check a process
    // Starts from nothing, as the static object would otherwise carry over the counts and chains
    // of an earlier call.
    check = Check{};
    check.older_name = against;
    // Read before the record itself, because walk_row compares each row with it in passing.
    // VERIFY_FAILED means that the check could not be made, which is not the same as
    // RECORD_BROKEN.
    if (against != nullptr && read_export(against, &check, true) != 0)
        return VERIFY_FAILED;
    if ((store != nullptr ? check_database(store, &check) : read_export(file, &check, false)) != 0)
        return VERIFY_FAILED;
    // Finds rows cut from the end of a chain, which leave no gap for walk_chain to see: when the
    // older export has rows 1 to 10 of a station and only 1 to 8 are here, 9 and 10 are told.
    for (const auto &[place, signature] : check.older) {
        JournalRow row;
        row.station = place.first;
        row.seq = place.second;
        tell_bad(&check, row, "in %s, missing here", against);
    }
    if (check.misplaced_unsigned > 0) {
        // One fault, however many rows were misplaced; they have no place in a chain, so tell_bad
        // has no row to name.
        ++check.bad;
        std::printf("%lld unsigned rows were written after signing began\n",
                    check.misplaced_unsigned);
    }
    if (check.bad > MAX_TOLD)
        std::printf("... and %lld more bad rows\n", check.bad - MAX_TOLD);
    if (check.bad > 0) {
        std::printf("the record does not hold: %lld bad %s of %lld\n", check.bad,
                    check.bad == 1 ? "row" : "rows", check.rows);
        return RECORD_BROKEN;
    }
    // The stations counted are those with at least one signed row, not all that are enrolled.
    std::printf("the record holds: %lld signed %s of %zu %s", check.rows,
                check.rows == 1 ? "row" : "rows", check.chains.size(),
                check.chains.size() == 1 ? "station" : "stations");
    if (against != nullptr)
        std::printf("; every row of %s is there unchanged", against);
    if (check.unsigned_rows > 0)
        std::printf("; %lld %s from before signing, kept as unsigned history (not checked)",
                    check.unsigned_rows, check.unsigned_rows == 1 ? "row" : "rows");
    std::printf("\n");
    return RECORD_HOLDS;
}
