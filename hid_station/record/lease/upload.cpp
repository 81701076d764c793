// The lease's upload: the buffer's journal rows into the pool, in their order, each with the key
// change it tells of (the pool's own statements), idempotently; a chip bound in the pool before
// its binding here is uploaded keeps the pool's key, and the key bound here is wasted.
#include "record/lease/lease.h"
#include "record/lease/lease_inside.h"

#include "record/pool/key_changes.h"

#include "messages.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

using namespace store_db;

namespace {

constexpr auto WAITING_ROWS_TEXT =
    sql_join("SELECT ", LAST_ROW_COLUMNS,
             " FROM journal WHERE station = $1 AND seq > $2 ORDER BY seq LIMIT 200");
constexpr Sql WAITING_ROWS = {"reading the rows to upload", WAITING_ROWS_TEXT.data()};
constexpr Sql SET_UPLOADED = {"recording the upload", "UPDATE lease SET uploaded = $1"};
constexpr Sql ROW_SIGNATURE = {"reading a journal row in the pool",
                               "SELECT signature FROM journal WHERE station = $1 AND seq = $2"};
// A binding made here: the key is the chip's, unless the chip got another key meanwhile (at
// another station during the same outage): then this one is wasted. A key the pool's holder
// freed (release --station) before the buffer learnt it is taken so too, while still free.
constexpr auto BIND_LEASED_TEXT =
    sql_join(KEY_ASSIGNED_SET,
             " WHERE number = $4 AND ((state = 'leased' AND station = $3) OR state = 'free')"
             " AND NOT EXISTS (SELECT 1 FROM keys AS other WHERE other.chip_id = $1)");
constexpr Sql BIND_LEASED = {"recording a binding", BIND_LEASED_TEXT.data()};
constexpr Sql KEY_LEASED_TO = {"reading a key's lease",
                               "SELECT count(*) FROM keys WHERE number = $1 AND"
                               " ((state = 'leased' AND station = $2) OR chip_id IS NOT NULL"
                               " OR state IN ('wasted', 'set_aside'))"};

// The chip whose key here was wasted gets the pool's key in the buffer: provisioned here again,
// the device is given its chip's key. Returns 0, or -1 (printed; rolled back).
constexpr auto KEY_OF_CHIP_TEXT = sql_join("SELECT ", KEY_COLUMNS, " FROM keys WHERE chip_id = $1");
constexpr Sql KEY_OF_CHIP = {"reading the chip's key", KEY_OF_CHIP_TEXT.data()};
constexpr Sql WASTE_HERE = {"marking the key wasted in the buffer",
                            "UPDATE keys SET state = 'wasted', chip_id = NULL, stored_at = NULL"
                            " WHERE number = $1"};

int mend_conflict(KeyStore *central, KeyStore *buffer, const char *station, long long number,
                  const std::string &chip) {
    if (begin(buffer) != 0)
        return -1;
    bool ok = copy_batches(central, buffer, station) == 0 &&
              exec(buffer, WASTE_HERE, {integer_of(number)}) >= 0 &&
              copy_rows(central, KEY_OF_CHIP, {text_of(chip.c_str())}, buffer, COPY_KEY,
                        KEY_COLUMN_COUNT, KEY_BLOBS, KEY_INTEGERS) >= 0;
    if (!ok) {
        roll_back(buffer);
        return -1;
    }
    return commit(buffer);
}

// Uploads one row and the change it tells of, in the pool's transaction (a key wasted: its number
// into *wasted). Returns 0, or -1 (printed).
int upload_row(KeyStore *central, const JournalRow &row, long long *wasted) {
    const char *station = row.station.c_str();
    long long number = row.key_number;
    const char *chip = row.chip_id ? row.chip_id->c_str() : nullptr;
    long long changed = 0;
    if (row.event == "bound" && number != 0 && chip != nullptr) {
        changed =
            exec(central, BIND_LEASED,
                 {text_of(chip), text_of(row.at.c_str()), text_of(station), integer_of(number)});
        if (changed == 0) {
            changed = exec(central, KEY_WASTED,
                           {integer_of(number), text_of(station), text_of(row.at.c_str())});
            if (changed == 1)
                *wasted = number;
            if (changed == 1)
                print_error("chip %s was bound another key elsewhere before key %lld here: key "
                            "%lld is wasted",
                            chip, number, number);
        }
    } else if (row.event == "stored" && number != 0 && chip != nullptr) {
        changed =
            exec(central, KEY_STORED,
                 {text_of(row.at.c_str()), text_of(station), integer_of(number), text_of(chip)});
    } else if (row.event == "set_aside" && number != 0 && chip != nullptr) {
        changed =
            exec(central, KEY_SET_ASIDE, {integer_of(number), text_of(chip), text_of(station)});
    }
    if (changed < 0)
        return -1;
    if (row.event == "bound" && number != 0 && changed == 0) {
        // Uploaded before, or no longer leased here: the pool's holder gave it back meanwhile.
        long long held = 0;
        if (first_row_numbers(central, KEY_LEASED_TO, {integer_of(number), text_of(station)}, &held,
                              1) != 1)
            return -1;
        if (held == 0)
            print_error("key %lld was bound to chip %s here, but the pool no longer leases it "
                        "to station %s",
                        number, chip, station);
    }
    std::array<Value, JOURNAL_ROW_VALUES> values = row_values(row);
    long long added = exec_with(central, INSERT_ROW, values.data(), values.size());
    if (added != 0)
        return added == 1 ? 0 : -1;
    // On record already: it must be this very row, not another of the same place in the chain.
    Rows rows = run(central, ROW_SIGNATURE, {text_of(station), integer_of(row.seq)});
    std::string signature = next_row(central, &rows) ? text(&rows, 0) : "";
    if (!finish(&rows))
        return -1;
    if (signature != row.signature) {
        print_error("station %s's journal row %lld in the pool is not the buffer's: the chain "
                    "went on elsewhere without this buffer",
                    station, row.seq);
        return -1;
    }
    return 0;
}

} // namespace

long long lease_upload(KeyStore *central, KeyStore *buffer, const char *station) {
    long long total = 0;
    for (;;) {
        std::string lessee;
        long long uploaded = 0;
        if (read_lease(buffer, &lessee, &uploaded) != 0)
            return -1;
        std::vector<JournalRow> waiting;
        Rows rows = run(buffer, WAITING_ROWS, {text_of(station), integer_of(uploaded)});
        while (next_row(buffer, &rows)) {
            waiting.push_back(last_row_of(&rows, 0, station));
        }
        if (!finish(&rows))
            return -1;
        if (waiting.empty())
            return total;
        if (begin(central) != 0)
            return -1;
        bool ok = true;
        std::vector<std::pair<long long, std::string>> conflicts;
        for (const JournalRow &row : waiting) {
            long long wasted = 0;
            ok = ok && upload_row(central, row, &wasted) == 0;
            if (wasted != 0)
                conflicts.emplace_back(wasted, *row.chip_id);
        }
        if (!ok) {
            roll_back(central);
            return -1;
        }
        if (commit(central) != 0)
            return -1;
        for (const auto &[number, chip] : conflicts)
            if (mend_conflict(central, buffer, station, number, chip) != 0)
                return -1;
        // A crash here uploads the same rows again: nothing changes twice.
        if (exec(buffer, SET_UPLOADED, {integer_of(waiting.back().seq)}) != 1)
            return -1;
        total += static_cast<long long>(waiting.size());
    }
}
