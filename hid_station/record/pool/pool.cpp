// Provisioning on the record: a key taken for a chip, marked stored, the journal of each
// device, and the reports. Each statement is written once where the engines agree (in
// PostgreSQL's words: SQLite reads $N as ?N); where they differ, both texts stand side by side.
// Values are passed as parameters, never spliced into SQL.
#include "record/journal/journal.h"
#include "record/pool/key_changes.h"

#include "common/progress.h"
#include "common/station_name.h"
#include "messages.h"

#include <cerrno>
#include <cstring>

using namespace store_db;

namespace {

// --- provisioning ---

// The columns a key is read with: number, state, its sealed bytes, its batch's data key as
// granted to this station (NULL: none), whether it was bound just now, its batch, line and tag.
// PostgreSQL: the bound key, or else the lowest free key bound now, in one statement (one round
// trip); the binding's journal row follows it, signed once the key is known. A free key another
// station is taking is passed over (SKIP LOCKED). Only when every free key is being taken at
// this moment does a second statement wait for the lowest one (and take the next if that one
// went), at most the lock timeout.
// The two are separate transactions on purpose: a row lock taken while looking (PostgreSQL
// locks the newest version of a key that was taken meanwhile, even though it then passes it
// over) lasts until the transaction ends, and the first statement takes such locks out of the
// keys' order. Waiting in the same transaction would hold them while waiting in order, and two
// stations doing so deadlock; the waiting statement alone takes its locks in the keys' order.
// Those locks are FOR NO KEY UPDATE: strong enough to keep two stations off one key, and not in
// the way of the check that a journal row's key exists, so that no station's row waits for
// another station's look.
// On both engines a free key that the journal gives to another chip is passed over, in the same
// statement: a key is a chip's once, whatever the keys table says.
constexpr char TAKE_KEY_HEAD[] =
    "WITH bound AS ("
    " SELECT number, state, sealed, envelope, line, tag, 0 AS new_binding FROM keys"
    " WHERE chip_id = $1),"
    " taken AS (";
constexpr auto TAKE_KEY_WHERE =
    sql_join(" WHERE state = 'free' AND number ="
             " (SELECT number FROM keys WHERE state = 'free' AND NOT EXISTS (SELECT FROM bound)",
             KEY_NOT_BOUND_TO_ANOTHER_CHIP, " ORDER BY number LIMIT 1 ");
// The station's last journal row rides along (from column 8): a station that has not written
// yet learns its chain's end without a round trip of its own.
constexpr char TAKE_KEY_TAIL[] =
    ")"
    " RETURNING number, state, sealed, envelope, line, tag, 1 AS new_binding)"
    " SELECT k.number, k.state, k.sealed, grants.sealed, k.new_binding, k.envelope, k.line, k.tag,"
    " prior.*"
    " FROM (SELECT * FROM bound UNION ALL SELECT * FROM taken) AS k"
    " LEFT JOIN grants ON grants.envelope = k.envelope AND grants.station = $3"
    " LEFT JOIN LATERAL (SELECT ";
constexpr char TAKE_KEY_END[] =
    " FROM journal WHERE station = $3 AND seq IS NOT NULL ORDER BY seq DESC LIMIT 1) AS prior"
    " ON true";
constexpr int TAKE_LAST_ROW = 8;
constexpr auto TAKE_KEY_PASSING =
    sql_join(TAKE_KEY_HEAD, KEY_ASSIGNED_SET, TAKE_KEY_WHERE, "FOR NO KEY UPDATE SKIP LOCKED",
             TAKE_KEY_TAIL, LAST_ROW_COLUMNS, TAKE_KEY_END);
constexpr auto TAKE_KEY_WAITING_TEXT =
    sql_join(TAKE_KEY_HEAD, KEY_ASSIGNED_SET, TAKE_KEY_WHERE, "FOR NO KEY UPDATE", TAKE_KEY_TAIL,
             LAST_ROW_COLUMNS, TAKE_KEY_END);
constexpr Sql TAKE_KEY = {"taking a key for the chip", TAKE_KEY_PASSING.data()};
constexpr Sql TAKE_KEY_WAITING = {"waiting for a key for the chip", TAKE_KEY_WAITING_TEXT.data()};
// SQLite: the same in one transaction that holds the database's only write lock.
constexpr Sql BOUND_KEY = {"looking up the chip's key",
                           "SELECT number, state, sealed,"
                           " (SELECT sealed FROM grants WHERE grants.envelope = keys.envelope"
                           " AND grants.station = $2), 0, envelope, line, tag"
                           " FROM keys WHERE chip_id = $1"};
constexpr auto BIND_FREE_KEY_TEXT =
    sql_join(KEY_ASSIGNED_SET, " WHERE number = (SELECT number FROM keys WHERE state = 'free'",
             KEY_NOT_BOUND_TO_ANOTHER_CHIP,
             " ORDER BY number LIMIT 1)"
             " RETURNING number, state, sealed,"
             " (SELECT sealed FROM grants WHERE grants.envelope = keys.envelope"
             " AND grants.station = $3), 1, envelope, line, tag");
constexpr Sql BIND_FREE_KEY = {"binding a free key to the chip", BIND_FREE_KEY_TEXT.data()};

// Marking stored changes exactly one row, and its journal row comes with it: on PostgreSQL in
// one statement, on SQLite in one transaction.
constexpr auto MARK_STORED_POSTGRES = sql_join(
    "WITH marked AS (", KEY_STORED_SET, " RETURNING number) INSERT INTO journal (",
    JOURNAL_ROW_COLUMNS, ") SELECT $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15 FROM marked");
constexpr Sql MARK_STORED = {KEY_STORED.step, MARK_STORED_POSTGRES.data(), KEY_STORED_SET};

// --- reports ---

constexpr Sql COUNT_KEYS = {"counting the keys",
                            "SELECT"
                            " (SELECT count(*) FROM keys WHERE state = 'free'),"
                            " (SELECT count(*) FROM keys WHERE state = 'assigned'),"
                            " (SELECT count(*) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(DISTINCT chip_id) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(*) FROM journal WHERE event IN ('refused', 'failed'))"};
// The bound keys, and the leased ones (no chip: the station that holds them) and the wasted ones
// (with the chip they were bound to at their station).
constexpr Sql RECORD = {
    "reading the record",
    "SELECT coalesce(chip_id, CASE WHEN state = 'wasted' THEN (SELECT j.chip_id FROM journal j"
    " WHERE j.key_number = keys.number AND j.event = 'bound' ORDER BY j.id LIMIT 1) END, ''),"
    " number, state, coalesce(assigned_at, ''), coalesce(stored_at, ''), station, envelope"
    " FROM keys WHERE chip_id IS NOT NULL OR state IN ('leased', 'wasted') ORDER BY number"};
constexpr int RECORD_COLUMNS = 7;
constexpr int STATION_COLUMN = 5; // a name on record: shown as names are
constexpr Sql RECORD_SIZE = {
    "counting the record",
    "SELECT count(*) FROM keys WHERE chip_id IS NOT NULL OR state IN ('leased', 'wasted')"};
// Each batch's keys by state, counted in one pass over the keys.
constexpr Sql BATCHES = {
    "counting the batches' keys",
    "SELECT e.id, coalesce(c.free, 0), coalesce(c.assigned, 0), coalesce(c.stored, 0),"
    " coalesce(c.retired, 0), e.made_at, coalesce(e.source, ''), coalesce(e.retired_at, '')"
    " FROM envelopes e LEFT JOIN (SELECT envelope,"
    " sum(CASE WHEN state = 'free' THEN 1 ELSE 0 END) AS free,"
    " sum(CASE WHEN state = 'assigned' THEN 1 ELSE 0 END) AS assigned,"
    " sum(CASE WHEN state = 'stored' THEN 1 ELSE 0 END) AS stored,"
    " sum(CASE WHEN state = 'retired' THEN 1 ELSE 0 END) AS retired"
    " FROM keys GROUP BY envelope) AS c ON c.envelope = e.id ORDER BY e.id"};

// --- retiring a batch: in one transaction, which holds the batch against a second retire ---

constexpr Sql BATCH_RETIRED_AT = {
    "looking up the batch",
    "SELECT coalesce(retired_at, '') FROM envelopes WHERE id = $1 FOR UPDATE",
    "SELECT coalesce(retired_at, '') FROM envelopes WHERE id = $1"};
constexpr Sql MARK_RETIRED = {"marking the batch retired",
                              "UPDATE envelopes SET retired_at = $2 WHERE id = $1"};

} // namespace

namespace {

// Reads a key row (number, state, sealed, envelope key, new binding) when there is one, and
// ends the rows; with the station's last journal row after it (a take on PostgreSQL), seeds the
// actor's chain with it. Returns 1 with the key, 0 without a row, or -1 (printed).
int read_key(KeyStore *store, Rows rows, BoundKey *key, const Actor *seeding = nullptr) {
    bool found = next_row(store, &rows);
    bool whole = true;
    if (found) {
        key->number = integer(&rows, 0);
        key->state = text(&rows, 1);
        key->sealed.size = blob(&rows, 2, key->sealed.bytes, SEALED_KEY_MAX);
        key->sealed.granted = !is_null(&rows, 3);
        whole = key->sealed.size > 0 &&
                (!key->sealed.granted || blob(&rows, 3, key->sealed.data_key,
                                              SEALED_DATA_KEY_SIZE) == SEALED_DATA_KEY_SIZE) &&
                blob(&rows, 7, key->sealed.tag.bytes, KEY_TAG_SIZE) == KEY_TAG_SIZE;
        key->new_binding = integer(&rows, 4) != 0;
        key->sealed.batch = integer(&rows, 5);
        key->sealed.line = integer(&rows, 6);
        if (seeding != nullptr) {
            JournalRow last;
            bool any = !is_null(&rows, TAKE_LAST_ROW);
            if (any)
                last = last_row_of(&rows, TAKE_LAST_ROW, seeding->station);
            chain_seed(seeding->station, any ? &last : nullptr);
        }
    }
    if (!finish(&rows))
        return -1;
    if (!whole) {
        print_error("key %lld on record is damaged (its sealed form)", key->number);
        return -1;
    }
    return found ? 1 : 0;
}

// A row of the actor's about the chip and its key (0: none), signed and written.
int journal(KeyStore *store, const char *now, const Actor *actor, const char *chip_id,
            long long number, Event event, const char *message) {
    JournalRow row = actor_row(actor, now, event_name(event));
    if (chip_id != nullptr)
        row.chip_id = chip_id;
    row.key_number = number;
    if (message != nullptr)
        row.message = message;
    return journal_row(store, actor, &row);
}

// The take, tried once more where that is sure to be right: on a kept connection that the server
// closed since (a restart: the first statement learns it), and when another station bound the
// same chip at the same moment (the chip's one binding is then there to return). A retry of a
// take returns the binding the first made, if it made one.
Rows take_rows(KeyStore *store, const Sql &sql, Values params) {
    Rows rows = run(store, sql, params, false);
    bool again = !rows.ok && (reconnect_if_lost(store) || rows.sqlstate == UNIQUE_VIOLATION);
    if (!again) {
        if (!rows.ok)
            print_failure(&rows);
        return rows;
    }
    finish(&rows);
    return run(store, sql, params);
}

TakeResult take_key_postgres(KeyStore *store, const char *chip_id, const Actor *actor,
                             const char *now, BoundKey *key) {
    int found = read_key(
        store,
        take_rows(store, TAKE_KEY, {text_of(chip_id), text_of(now), text_of(actor->station)}), key,
        actor);
    if (found == 0)
        found = read_key(store,
                         take_rows(store, TAKE_KEY_WAITING,
                                   {text_of(chip_id), text_of(now), text_of(actor->station)}),
                         key, actor);
    // The binding is journaled as soon as its key is known: it goes into the station's chain.
    if (found == 1 && key->new_binding &&
        journal(store, now, actor, chip_id, key->number, Event::BOUND, nullptr) != 0)
        found = -1;
    return found < 0 ? TAKE_ERROR : found == 0 ? TAKE_NO_FREE_KEY : TAKE_BOUND;
}

TakeResult take_key_sqlite(KeyStore *store, const char *chip_id, const Actor *actor,
                           const char *now, BoundKey *key) {
    if (begin(store) != 0)
        return TAKE_ERROR;
    int found =
        read_key(store, run(store, BOUND_KEY, {text_of(chip_id), text_of(actor->station)}), key);
    if (found == 0)
        found = read_key(
            store,
            run(store, BIND_FREE_KEY, {text_of(chip_id), text_of(now), text_of(actor->station)}),
            key);
    if (found == 1 && key->new_binding) {
        JournalRow row = actor_row(actor, now, event_name(Event::BOUND));
        row.chip_id = chip_id;
        row.key_number = key->number;
        found = commit_with_row(store, actor, &row, true) == 0 ? 1 : -1;
    } else if (found < 0) {
        roll_back(store);
    } else if (commit(store) != 0) {
        found = -1;
    }
    return found < 0 ? TAKE_ERROR : found == 0 ? TAKE_NO_FREE_KEY : TAKE_BOUND;
}

} // namespace

TakeResult store_take_key(KeyStore *store, const char *chip_id, const Actor *actor, const char *now,
                          BoundKey *key) {
    *key = BoundKey{};
    return store->engine == Engine::POSTGRES ? take_key_postgres(store, chip_id, actor, now, key)
                                             : take_key_sqlite(store, chip_id, actor, now, key);
}

int store_mark_stored(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                      const char *now) {
    JournalRow row = actor_row(actor, now, event_name(Event::STORED));
    row.chip_id = chip_id;
    row.key_number = number;
    long long marked = -1;
    if (store->engine == Engine::POSTGRES) {
        marked = journal_write(
            store, actor, MARK_STORED,
            {text_of(now), text_of(actor->station), integer_of(number), text_of(chip_id)}, &row, 1);
    } else if (begin(store) == 0) {
        marked =
            exec(store, MARK_STORED,
                 {text_of(now), text_of(actor->station), integer_of(number), text_of(chip_id)});
        // The mark and its journal row go together, or neither.
        if (commit_with_row(store, actor, &row, marked == 1) != 0 && marked == 1)
            marked = -1;
    }
    if (marked == 0)
        print_error("%s: no key %lld bound to chip %s on record", MARK_STORED.step, number,
                    chip_id);
    return marked == 1 ? 0 : -1;
}

int store_note_failure(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                       const char *now, Event event, const char *message) {
    return journal(store, now, actor, chip_id, number, event, message);
}

int store_note_event(KeyStore *store, const char *chip_id_or_null, const Actor *actor,
                     const char *now, Event event, const char *message_or_null) {
    return journal(store, now, actor, chip_id_or_null, 0, event, message_or_null);
}

int store_status(KeyStore *store, PoolStatus *status) {
    *status = PoolStatus{};
    long long counts[5] = {};
    if (first_row_numbers(store, COUNT_KEYS, {}, counts, 5) != 1)
        return -1;
    status->free = counts[0];
    status->assigned = counts[1];
    status->stored = counts[2];
    status->devices = counts[3];
    status->failures = counts[4];
    return 0;
}

int store_batches(KeyStore *store, std::vector<BatchStatus> *batches) {
    batches->clear();
    Rows rows = run(store, BATCHES);
    while (next_row(store, &rows)) {
        BatchStatus batch;
        batch.id = integer(&rows, 0);
        batch.free = integer(&rows, 1);
        batch.assigned = integer(&rows, 2);
        batch.stored = integer(&rows, 3);
        batch.retired = integer(&rows, 4);
        batch.imported_at = text(&rows, 5);
        batch.source = text(&rows, 6);
        batch.retired_at = text(&rows, 7);
        batches->push_back(batch);
    }
    return finish(&rows) ? 0 : -1;
}

// Reads when the batch was retired ("" while in use). Returns 1 with the batch, 0 without, or -1
// (printed).
static int batch_retired_at(KeyStore *store, long long batch, std::string *retired_at) {
    Rows rows = run(store, BATCH_RETIRED_AT, {integer_of(batch)});
    bool found = next_row(store, &rows);
    if (found)
        *retired_at = text(&rows, 0);
    if (!finish(&rows))
        return -1;
    return found ? 1 : 0;
}

long long store_retire(KeyStore *store, long long batch, const Actor *actor, const char *now,
                       long long *leased) {
    if (begin(store) != 0)
        return -1;
    std::string retired_at;
    int found = batch_retired_at(store, batch, &retired_at);
    if (found == 0)
        print_error("no batch %lld in the pool", batch);
    else if (found == 1 && !retired_at.empty())
        print_error("batch %lld was retired at %s", batch, retired_at.c_str());
    bool in_use = found == 1 && retired_at.empty();
    *leased = in_use ? exec(store, LEASED_KEYS_RETIRED, {integer_of(batch)}) : -1;
    long long retired = *leased >= 0 ? exec(store, KEYS_RETIRED, {integer_of(batch)}) : -1;
    if (retired >= 0)
        retired += *leased;
    char message[64];
    std::snprintf(message, sizeof message, "retired %lld %s", retired,
                  retired == 1 ? "key" : "keys");
    JournalRow row = actor_row(actor, now, "retired");
    row.batch = batch;
    row.message = message;
    bool ok = retired >= 0 && exec(store, MARK_RETIRED, {integer_of(batch), text_of(now)}) == 1;
    return commit_with_row(store, actor, &row, ok) == 0 ? retired : -1;
}

// A CSV field, quoted when it must be.
static std::string csv_field(const std::string &value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

int store_export(KeyStore *store, FILE *out, bool progress_asked) {
    Progress progress;
    progress_start(&progress, "exporting", "keys", 0, progress_asked);
    // The rows to come are counted only when it shows.
    if ((progress.terminal || progress.logged) &&
        first_row_numbers(store, RECORD_SIZE, {}, &progress.total, 1) != 1)
        return -1;
    int error = 0;
    long long written = 0;
    if (std::fputs("chip_id,key_number,state,assigned_at,stored_at,station,batch\n", out) < 0)
        error = errno;
    Rows rows = run(store, RECORD);
    while (error == 0 && next_row(store, &rows)) {
        std::string line;
        for (int column = 0; column < RECORD_COLUMNS; ++column) {
            std::string field = text(&rows, column);
            if (column == STATION_COLUMN)
                field = shown_name(field);
            line += (column == 0 ? "" : ",") + csv_field(field);
        }
        if (std::fprintf(out, "%s\n", line.c_str()) < 0)
            error = errno;
        ++written;
        progress_show(&progress, written, written);
    }
    bool read = finish(&rows);
    progress_end(&progress, written);
    if (error == 0 && std::fflush(out) != 0)
        error = errno;
    if (error != 0)
        print_error("writing the record: %s", std::strerror(error));
    return read && error == 0 ? 0 : -1;
}
