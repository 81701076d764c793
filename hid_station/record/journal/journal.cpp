// The journal's chains: each station signs every row it writes and chains it to its own row
// before (keys/chain.h), so that stations never wait on each other. A station knows its chain's
// last row: on PostgreSQL it reads it once and then keeps it, so a signed row costs no round trip
// of its own; on SQLite it reads it in each write's transaction, which costs no more than a
// look in an index. A process's workers write their rows one at a time, each in its chain's
// order: a row is added only once the one before is on record.
#include "record/journal/journal.h"

#include "common/hex.h"
#include "common/station_name.h"
#include "keys/chain_head.h"
#include "messages.h"

#include <deque>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace store_db {

namespace {

constexpr auto LAST_ROW_TEXT = sql_join("SELECT ", LAST_ROW_COLUMNS, LAST_ROW_OF_STATION);
constexpr Sql LAST_ROW = {"reading the station's last journal row", LAST_ROW_TEXT.data()};
constexpr auto HEAD_ROW_TEXT =
    sql_join("SELECT ", LAST_ROW_COLUMNS, " FROM journal WHERE station = $1 AND seq = $2");
constexpr Sql HEAD_ROW = {"reading the station's journal row its kept head names",
                          HEAD_ROW_TEXT.data()};
constexpr Sql INSERT_ROW = {"writing the journal", JOURNAL_INSERT.data()};
// How often a write whose place in its chain another process of the station's name took is
// tried, and the longest pause between two tries.
constexpr int PLACE_TAKEN_TRIES = 100;
constexpr unsigned PLACE_PAUSE_MS = 20;

// A pause of 1 to PLACE_PAUSE_MS ms, its length by chance: not a secret, only apart from
// another process's.
int pause_ms() {
    unsigned chance = 0;
    if (getrandom(&chance, sizeof chance, 0) != sizeof chance)
        chance = static_cast<unsigned>(getpid());
    return 1 + static_cast<int>(chance % PLACE_PAUSE_MS);
}

// A station's chain as this process knows it.
struct Chain {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::string station;
    bool known = false;
    long long seq = 0;      // the last row on record: 0 when there is none
    JournalRow last;        // that row, as read (its form not known yet)
    std::string hash;       // the next row's prev; "" until worked out from last (chain_end_hash)
    long long next_seq = 0; // the rows added since the chain was held
    std::string next_hash;
    std::string last_what; // the last row on record, as read: what it says (what_of)
};
// A process writes as one station, but a test of many stations may be one process too: each has
// a chain of its own, and waits for no other. (A deque keeps its elements where they are.)
pthread_mutex_t chains_lock = PTHREAD_MUTEX_INITIALIZER;
std::deque<Chain> chains;

// The pool's signing key the rows name (form 2), set before the first write; "" when the station
// does not know it: then its rows are of form 1.
std::string pool_key;

Chain *station_chain(const char *station) {
    pthread_mutex_lock(&chains_lock);
    Chain *found = nullptr;
    for (Chain &chain : chains)
        if (chain.station == station)
            found = &chain;
    if (found == nullptr) {
        found = &chains.emplace_back();
        found->station = station;
    }
    pthread_mutex_unlock(&chains_lock);
    return found;
}

// What a row says, its place in the chain left out: a row written by a statement whose answer
// was lost is found on record by it.
std::string what_of(const JournalRow &row) {
    JournalRow what = row;
    what.pool.clear();
    what.seq = 0;
    what.prev.clear();
    return chain_form(what);
}

// Starts the chain after its last row on record (none: nullptr).
void chain_start(Chain *chain, const JournalRow *last) {
    chain->known = true;
    chain->last_what = last != nullptr ? what_of(*last) : "";
    chain->seq = last != nullptr ? last->seq : 0;
    chain->last = last != nullptr ? *last : JournalRow{};
    chain->hash.clear();
}

// The hash a row of the actor's chain (as read, its form not known) gives the row after it: of
// form 2 when its signature holds so by this station's key, else of form 1.
std::string row_link(const JournalRow &row, const Actor *actor) {
    JournalRow named = row;
    named.pool = pool_key;
    std::string form = chain_form(named);
    if (named.pool.empty() ||
        !chain_signed_by(actor->signer->station_public, form, named.signature)) {
        named.pool.clear();
        form = chain_form(named);
    }
    char hash[ROW_HASH_HEX_SIZE];
    chain_link(named, form, hash);
    return hash;
}

// Works out the next row's prev from the chain's last row on record, as it was signed: of form 2
// when its signature holds so by this station's key, else of form 1. With no row, the chain's
// origin (64 zeros for a station that does not know the pool's key).
void chain_end_hash(Chain *chain, const Actor *actor) {
    char hash[ROW_HASH_HEX_SIZE];
    char own_key[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(actor->signer, own_key);
    if (chain->seq == 0) {
        if (pool_key.empty())
            chain->hash = CHAIN_START;
        else
            chain_origin(pool_key, chain->station, own_key, hash);
        if (!pool_key.empty())
            chain->hash = hash;
        return;
    }
    chain->hash = row_link(chain->last, actor);
}

// Reads the station's last row on record into its chain. Returns 0, or -1 (printed).
int read_last_row(KeyStore *store, Chain *chain) {
    Rows rows = run(store, LAST_ROW, {text_of(chain->station.c_str())});
    bool found = next_row(store, &rows);
    JournalRow last;
    if (found)
        last = last_row_of(&rows, 0, chain->station.c_str());
    if (!finish(&rows))
        return -1;
    chain_start(chain, found ? &last : nullptr);
    return 0;
}

Value optional_text(const std::optional<std::string> &value) {
    return value ? text_of(value->c_str()) : Value{};
}

Value optional_number(long long number) {
    return number != 0 ? integer_of(number) : Value{};
}

// Whether the station's row at the head's seq is on record as the head kept it (its hash the
// head's). Returns 1 when it is, 0 when not (none there, or another row), or -1 (printed).
int head_row_on_record(KeyStore *store, const Chain *chain, const Actor *actor,
                       const KeptHead &head) {
    Rows rows = run(store, HEAD_ROW, {text_of(chain->station.c_str()), integer_of(head.seq)});
    bool found = next_row(store, &rows);
    JournalRow row;
    if (found)
        row = last_row_of(&rows, 0, chain->station.c_str());
    if (!finish(&rows))
        return -1;
    return found && row_link(row, actor) == head.hash ? 1 : 0;
}

// That the chain on record (its last row read) holds the head this station kept of what it
// wrote: a station refuses to write onto a chain cut short (its newest rows taken away, a
// revocation undone) or changed, which its next row would otherwise hide. A chain further than
// the head is the station's own when the head's row is on it: rows another process of this
// station's wrote since, or the rows of a write that committed while its head was not kept (the
// process stopped between the two, or the commit's answer lost), which the next write's head
// moves past. Returns 0, 1 when it does not (printed when say), or -1 (printed).
int check_own_head(KeyStore *store, const Chain *chain, const Actor *actor, const KeptHead &head,
                   bool say) {
    if (chain->seq == head.seq && chain->hash == head.hash)
        return 0;
    // Only then a read of its own: the head moves at each write, so a chain further than it is
    // seldom met.
    int on_record = chain->seq > head.seq ? head_row_on_record(store, chain, actor, head) : 0;
    if (on_record != 0)
        return on_record < 0 ? -1 : 0;
    std::string name = shown_name(chain->station);
    if (say && chain->seq < head.seq) {
        std::string missing = chain->seq + 1 == head.seq
                                  ? "row " + std::to_string(head.seq) + " is missing"
                                  : "rows " + std::to_string(chain->seq + 1) + " to " +
                                        std::to_string(head.seq) + " are missing";
        print_error("the record of station %s ends at row %lld, this station wrote up to row "
                    "%lld: %s (taken away from the record): nothing written",
                    name.c_str(), chain->seq, head.seq, missing.c_str());
    } else if (say) {
        print_error("the record of station %s has a row %lld other than the one this station "
                    "wrote: nothing written",
                    name.c_str(), head.seq);
    }
    return 1;
}

// The chain's end as read, checked against the station's head. On PostgreSQL that end may have
// been read before another process of this station's committed its rows and moved the head (a
// head moves only after its rows are on record): then the head is read again and, after it, the
// chain's end: a record read after a head holds that head's rows, unless they were taken away.
// (The other way round, a process that commits and moves the head between the two reads would
// have the record look cut short.) Returns 0, or -1 (printed).
int check_chain_end(KeyStore *store, Chain *chain, const Actor *actor) {
    bool sqlite = store->engine == Engine::SQLITE;
    KeptHead head;
    int kept = chain_head_read(actor->signer, pool_key, chain->station, &head);
    if (kept <= 0)
        return kept;
    int checked = check_own_head(store, chain, actor, head, sqlite);
    if (checked != 1 || sqlite)
        return checked == 0 ? 0 : -1;
    kept = chain_head_read(actor->signer, pool_key, chain->station, &head);
    if (kept < 0 || read_last_row(store, chain) != 0)
        return -1;
    chain_end_hash(chain, actor);
    return check_own_head(store, chain, actor, head, true) == 0 ? 0 : -1;
}

// Keeps the chain's new end as the station's head, once its rows are on record. A head not kept
// (a full disk) is said, and only lags: the rows are written.
void keep_own_head(const Chain *chain, const Actor *actor) {
    KeptHead head{chain->next_seq, chain->next_hash};
    if (chain_head_keep(actor->signer, pool_key, chain->station, head) != 0)
        print_error("station %s's rows are written, but its chain's head is not kept",
                    shown_name(chain->station).c_str());
}

// Holds the actor's chain for the rows of one write (see journal_write). Returns it, or nullptr
// (printed; not held).
Chain *chain_hold(KeyStore *store, const Actor *actor) {
    if (actor->signer == nullptr) {
        print_error("station %s holds no key to sign its journal rows with",
                    shown_name(actor->station).c_str());
        return nullptr;
    }
    Chain *chain = station_chain(actor->station);
    pthread_mutex_lock(&chain->lock);
    if ((store->engine == Engine::SQLITE || !chain->known) && read_last_row(store, chain) != 0) {
        chain->known = false;
        pthread_mutex_unlock(&chain->lock);
        return nullptr;
    }
    // The chain's end just read: the station's own head must be on record (checked once for
    // each read, which on PostgreSQL is once, or with the take).
    if (chain->hash.empty()) {
        chain_end_hash(chain, actor);
        if (check_chain_end(store, chain, actor) != 0) {
            chain->known = false;
            chain->hash.clear();
            pthread_mutex_unlock(&chain->lock);
            return nullptr;
        }
    }
    chain->next_seq = chain->seq;
    chain->next_hash = chain->hash;
    return chain;
}

// Makes the row the chain's next: its seq, prev and signature (by the actor's signer).
void chain_add(Chain *chain, const Actor *actor, JournalRow *row) {
    row->pool = pool_key;
    row->station = actor->station;
    row->seq = ++chain->next_seq;
    row->prev = chain->next_hash;
    std::string form = chain_form(*row);
    chain_sign(actor->signer, form, row);
    char hash[ROW_HASH_HEX_SIZE];
    chain_link(*row, form, hash);
    chain->next_hash = hash;
}

// Lets the chain go: written tells whether the rows added since it was held are on record, their
// statement or transaction committed (then, and only then, kept as the station's head: a head
// moved for rows not on record would have the station refuse its own chain from then on).
void chain_release(Chain *chain, const Actor *actor, bool written) {
    if (written && chain->next_seq > chain->seq)
        keep_own_head(chain, actor);
    // A write that failed may or may not be on record (a connection lost on the way): the next
    // reads the chain's end again.
    if (written) {
        chain->seq = chain->next_seq;
        chain->hash = chain->next_hash;
    } else {
        chain->known = false;
    }
    pthread_mutex_unlock(&chain->lock);
}

// Writes the row as the chain's next in the caller's transaction. Returns 0, or -1 (printed).
int journal_add(KeyStore *store, Chain *chain, const Actor *actor, JournalRow *row) {
    chain_add(chain, actor, row);
    std::array<Value, JOURNAL_ROW_VALUES> values = row_values(*row);
    long long added = exec_with(store, INSERT_ROW, values.data(), values.size());
    if (added == 1)
        return 0;
    if (added >= 0)
        print_error("%s: %lld lines written", INSERT_ROW.step, added);
    return -1;
}

} // namespace

JournalRow last_row_of(const Rows *rows, int first, const char *station) {
    JournalRow last;
    last.station = station;
    last.seq = integer(rows, first);
    last.prev = text(rows, first + 1);
    last.at = text(rows, first + 2);
    last.event = text(rows, first + 3);
    last.slot = text_or_null(rows, first + 4);
    last.chip_id = text_or_null(rows, first + 5);
    last.key_number = is_null(rows, first + 6) ? 0 : integer(rows, first + 6);
    last.batch = is_null(rows, first + 7) ? 0 : integer(rows, first + 7);
    last.message = text_or_null(rows, first + 8);
    last.signature = text(rows, first + 9);
    return last;
}

void chain_seed(const char *station, const JournalRow *last) {
    Chain *chain = station_chain(station);
    pthread_mutex_lock(&chain->lock);
    if (!chain->known)
        chain_start(chain, last);
    pthread_mutex_unlock(&chain->lock);
}

std::array<Value, JOURNAL_ROW_VALUES> row_values(const JournalRow &row) {
    return {text_of(row.at.c_str()),    text_of(row.station.c_str()),    optional_text(row.slot),
            optional_text(row.chip_id), optional_number(row.key_number), text_of(row.event.c_str()),
            optional_text(row.message), optional_number(row.batch),      integer_of(row.seq),
            text_of(row.prev.c_str()),  text_of(row.signature.c_str())};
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

int commit_with_row(KeyStore *store, const Actor *actor, JournalRow *row, bool ok) {
    Chain *chain = ok ? chain_hold(store, actor) : nullptr;
    ok = chain != nullptr && journal_add(store, chain, actor, row) == 0;
    if (!ok)
        roll_back(store);
    else
        ok = commit(store) == 0;
    if (chain != nullptr)
        chain_release(chain, actor, ok);
    return ok ? 0 : -1;
}

long long journal_write(KeyStore *store, const Actor *actor, const Sql &sql,
                        std::initializer_list<Value> lead, JournalRow *rows, int count) {
    bool sqlite = store->engine == Engine::SQLITE;
    bool lost_before = false;
    // Again, when another process of this station's name took the same place in its chain (a
    // station script that starts provision for each device plugged in, or run beside a one-off
    // provision): the chain's end is read again and the rows signed anew in their new place, after
    // a short pause of a random length so that two such processes part; and once more when the
    // connection was lost on the way (opened again: on a standby promoted since).
    for (int attempt = 0;; ++attempt) {
        if (sqlite && begin(store) != 0)
            return -1;
        Chain *chain = chain_hold(store, actor);
        if (chain == nullptr) {
            if (sqlite)
                roll_back(store);
            return -1;
        }
        // A statement whose answer was lost may have been done: its last row is then on record,
        // and it is not done twice.
        if (lost_before && !chain->last_what.empty() &&
            chain->last_what == what_of(rows[count - 1])) {
            chain_release(chain, actor, true);
            return count;
        }
        std::vector<Value> values(lead);
        for (int i = 0; i < count; ++i) {
            chain_add(chain, actor, &rows[i]);
            std::array<Value, JOURNAL_ROW_VALUES> row = row_values(rows[i]);
            values.insert(values.end(), row.begin(), row.end());
        }
        // SQLite's write lock keeps the chain's end from the read to the write: only PostgreSQL
        // meets another writer's row.
        bool again = !sqlite && attempt + 1 < PLACE_TAKEN_TRIES && !lost_before;
        WriteFailure failure;
        long long changed =
            exec_with(store, sql, values.data(), values.size(), again ? &failure : nullptr);
        if (sqlite && changed >= 0 && commit(store) != 0)
            changed = -1;
        else if (sqlite && changed < 0)
            roll_back(store);
        chain_release(chain, actor, changed == count);
        if (!failure.unique && !failure.lost)
            return changed;
        lost_before = lost_before || failure.lost;
        if (failure.unique && !pause_unless_stopped(pause_ms()))
            return -1;
    }
}

// Whether the row's link (as of form 2 naming the pool this process names, or of form 1) is
// hash: a hash the station's head keeps, authenticated, so no signature needs checking.
static bool links_to(const JournalRow &row, const std::string &hash) {
    char link[ROW_HASH_HEX_SIZE];
    JournalRow named = row;
    named.pool = pool_key;
    chain_link(named, chain_form(named), link);
    if (!pool_key.empty() && hash == link)
        return true;
    named.pool.clear();
    chain_link(named, chain_form(named), link);
    return hash == link;
}

int chain_against_head(KeyStore *store, const Actor *actor, long long *record_seq,
                       long long *head_seq) {
    if (actor->signer == nullptr)
        return HEAD_HOLDS;
    KeptHead head;
    int kept = chain_head_read(actor->signer, pool_key, actor->station, &head);
    if (kept <= 0)
        return kept < 0 ? -1 : HEAD_HOLDS;
    // Apart from the process's own chain, which its writes hold.
    Chain chain;
    chain.station = actor->station;
    if (read_last_row(store, &chain) != 0)
        return -1;
    *record_seq = chain.seq;
    *head_seq = head.seq;
    if (chain.seq < head.seq)
        return HEAD_BEYOND;
    if (chain.seq == 0)
        return HEAD_HOLDS; // (a head of no row)
    JournalRow at_head = chain.last;
    // Further than the head: the head's row must be on it (rows the station wrote since, whose
    // head a process stopped before it kept).
    if (chain.seq > head.seq) {
        Rows rows = run(store, HEAD_ROW, {text_of(actor->station), integer_of(head.seq)});
        bool found = next_row(store, &rows);
        if (found)
            at_head = last_row_of(&rows, 0, actor->station);
        if (!finish(&rows))
            return -1;
        if (!found)
            return HEAD_OTHER;
    }
    return links_to(at_head, head.hash) ? HEAD_HOLDS : HEAD_OTHER;
}

int journal_row(KeyStore *store, const Actor *actor, JournalRow *row) {
    long long added = journal_write(store, actor, INSERT_ROW, {}, row, 1);
    if (added >= 0 && added != 1)
        print_error("%s: %lld lines written", INSERT_ROW.step, added);
    return added == 1 ? 0 : -1;
}

} // namespace store_db

std::string store_db::chain_head_hash(const JournalRow &last, const std::string &station_key) {
    std::uint8_t key[POOL_KEY_SIZE] = {};
    bool valid =
        station_key.size() == 2 * POOL_KEY_SIZE &&
        decode_hex(station_key.data(), station_key.size(), key, sizeof key) == POOL_KEY_SIZE;
    JournalRow named = last;
    named.pool = pool_key;
    std::string form = chain_form(named);
    if (named.pool.empty() || !valid || !chain_signed_by(key, form, named.signature)) {
        named.pool.clear();
        form = chain_form(named);
    }
    char hash[ROW_HASH_HEX_SIZE];
    chain_link(named, form, hash);
    return hash;
}

void store_name_pool(const char *hex) {
    store_db::pool_key = hex;
}
