// The journal's chains: each station signs every row it writes and chains it to its own row
// before (keys/chain.h), so that stations never wait on each other. A station knows its chain's
// last row: on PostgreSQL it reads it once and then keeps it, so a signed row costs no round trip
// of its own; on SQLite it reads it in each write's transaction, which costs no more than a
// look in an index. A process's workers write their rows one at a time, each in its chain's
// order: a row is added only once the one before is on record.
#include "messages.h"
#include "record/runner.h"

#include <pthread.h>
#include <vector>

namespace store_db {

namespace {

constexpr Sql LAST_ROW = {
    "reading the station's last journal row",
    "SELECT station, seq, prev_hash, at, event, slot, chip_id, key_number, batch, message"
    " FROM journal WHERE station = $1 AND seq IS NOT NULL ORDER BY seq DESC LIMIT 1"};
constexpr auto INSERT_ROW_TEXT = sql_join("INSERT INTO journal (", JOURNAL_ROW_COLUMNS,
                                          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)");
constexpr Sql INSERT_ROW = {"writing the journal", INSERT_ROW_TEXT.data()};

// This process's station's chain.
struct Chain {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::string station;
    bool known = false;
    long long seq = 0; // the last row on record: 0 when there is none
    std::string hash;
    long long next_seq = 0; // the rows added since the chain was held
    std::string next_hash;
};
Chain chain;

// Reads the station's last row on record into the chain. Returns 0, or -1 (printed).
int read_last_row(KeyStore *store, const char *station) {
    Rows rows = run(store, LAST_ROW, {text_of(station)});
    bool found = next_row(store, &rows);
    JournalRow last;
    if (found) {
        last.station = text(&rows, 0);
        last.seq = integer(&rows, 1);
        last.prev = text(&rows, 2);
        last.at = text(&rows, 3);
        last.event = text(&rows, 4);
        last.slot = text_or_null(&rows, 5);
        last.chip_id = text_or_null(&rows, 6);
        last.key_number = is_null(&rows, 7) ? 0 : integer(&rows, 7);
        last.batch = is_null(&rows, 8) ? 0 : integer(&rows, 8);
        last.message = text_or_null(&rows, 9);
    }
    if (!finish(&rows))
        return -1;
    chain.station = station;
    chain.known = true;
    chain.seq = found ? last.seq : 0;
    char hash[ROW_HASH_HEX_SIZE];
    if (found)
        chain_hash(chain_form(last), hash);
    chain.hash = found ? hash : CHAIN_START;
    return 0;
}

Value optional_text(const std::optional<std::string> &value) {
    return value ? text_of(value->c_str()) : Value{};
}

Value optional_number(long long number) {
    return number != 0 ? integer_of(number) : Value{};
}

} // namespace

std::array<Value, JOURNAL_ROW_VALUES> row_values(const JournalRow &row) {
    return {text_of(row.at.c_str()),
            text_of(row.station.c_str()),
            optional_text(row.slot),
            optional_text(row.chip_id),
            optional_number(row.key_number),
            text_of(row.event.c_str()),
            optional_text(row.message),
            optional_number(row.batch),
            integer_of(row.seq),
            text_of(row.prev.c_str()),
            text_of(row.signature.c_str())};
}

JournalRow actor_row(const Actor *actor, const char *now, const char *event) {
    JournalRow row;
    row.station = actor->station;
    row.at = now;
    row.event = event;
    if (actor->slot != nullptr)
        row.slot = actor->slot;
    return row;
}

int chain_hold(KeyStore *store, const Actor *actor) {
    pthread_mutex_lock(&chain.lock);
    bool read = store->engine == Engine::SQLITE || !chain.known ||
                chain.station != actor->station;
    if (read && read_last_row(store, actor->station) != 0) {
        chain.known = false;
        pthread_mutex_unlock(&chain.lock);
        return -1;
    }
    chain.next_seq = chain.seq;
    chain.next_hash = chain.hash;
    return 0;
}

void chain_add(const Actor *actor, JournalRow *row) {
    row->station = actor->station;
    row->seq = ++chain.next_seq;
    row->prev = chain.next_hash;
    std::string form = chain_form(*row);
    char hash[ROW_HASH_HEX_SIZE];
    chain_hash(form, hash);
    chain.next_hash = hash;
    chain_sign(actor->signer, form, row);
}

void chain_release(bool written) {
    // A write that failed may or may not be on record (a connection lost on the way): the next
    // reads the chain's end again.
    if (written) {
        chain.seq = chain.next_seq;
        chain.hash = chain.next_hash;
    } else {
        chain.known = false;
    }
    pthread_mutex_unlock(&chain.lock);
}

int commit_with_row(KeyStore *store, const Actor *actor, JournalRow *row, bool ok) {
    bool chained = ok && chain_hold(store, actor) == 0;
    ok = chained && journal_add(store, actor, row) == 0;
    if (!ok)
        roll_back(store);
    else
        ok = commit(store) == 0;
    if (chained)
        chain_release(ok);
    return ok ? 0 : -1;
}

int journal_add(KeyStore *store, const Actor *actor, JournalRow *row) {
    chain_add(actor, row);
    std::array<Value, JOURNAL_ROW_VALUES> values = row_values(*row);
    long long added = exec_with(store, INSERT_ROW, values.data(), values.size());
    if (added == 1)
        return 0;
    if (added >= 0)
        print_error("%s: %lld lines written", INSERT_ROW.step, added);
    return -1;
}

long long journal_write(KeyStore *store, const Actor *actor, const Sql &sql,
                        std::initializer_list<Value> lead, JournalRow *rows, int count) {
    bool sqlite = store->engine == Engine::SQLITE;
    // Once more, when another process of this station's name took the same place in its chain.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sqlite && begin(store) != 0)
            return -1;
        if (chain_hold(store, actor) != 0) {
            if (sqlite)
                roll_back(store);
            return -1;
        }
        std::vector<Value> values(lead);
        for (int i = 0; i < count; ++i) {
            chain_add(actor, &rows[i]);
            std::array<Value, JOURNAL_ROW_VALUES> row = row_values(rows[i]);
            values.insert(values.end(), row.begin(), row.end());
        }
        bool taken = false;
        long long changed = exec_with(store, sql, values.data(), values.size(),
                                      attempt == 0 && !sqlite ? &taken : nullptr);
        if (sqlite && changed >= 0 && commit(store) != 0)
            changed = -1;
        else if (sqlite && changed < 0)
            roll_back(store);
        chain_release(changed == count);
        if (!taken)
            return changed;
    }
    return -1;
}

int journal_row(KeyStore *store, const Actor *actor, JournalRow *row) {
    long long added = journal_write(store, actor, INSERT_ROW, {}, row, 1);
    if (added >= 0 && added != 1)
        print_error("%s: %lld lines written", INSERT_ROW.step, added);
    return added == 1 ? 0 : -1;
}

} // namespace store_db
