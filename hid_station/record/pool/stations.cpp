// The stations of the pool: each enrolled with its own public key, the batches' data keys and the
// pool's tag key sealed to it (its grants), and revoked for good; and a key set aside when a
// station finds it is not its row's.
#include "record/journal/journal.h"
#include "record/pool/key_changes.h"
#include "record/pool/reseal.h"

#include "common/hex.h"
#include "messages.h"

using namespace store_db;

namespace {

// With each station's last heartbeat and its last run's start or stop.
constexpr Sql STATIONS = {
    "reading the stations",
    "SELECT s.name, s.public_key, s.enrolled_at, coalesce(s.revoked_at, ''), s.tag_key,"
    " coalesce(s.last_seen, ''), coalesce((SELECT j.event FROM journal j"
    "  WHERE j.station = s.name AND j.event IN ('started', 'stopped')"
    "  ORDER BY j.at DESC, j.id DESC LIMIT 1), '')"
    " FROM stations s ORDER BY s.enrolled_at, s.name"};
// The pool's signing key as store_pool_signing_key reads it, for the station's statement.
constexpr char POOL_KEY_OF_RECORD[] =
    "coalesce((SELECT h.public_key FROM stations h WHERE h.name ="
    " (SELECT j.station FROM journal j WHERE j.event = 'enrolled'"
    "  ORDER BY (CASE WHEN j.seq IS NULL THEN 1 ELSE 0 END), j.id LIMIT 1)), '')";
// With the station, the pool's key on record and the station's grants ("BATCH:HEX,..."): read in
// the same statement, no round trip more.
constexpr auto STATION_TEXT =
    sql_join("SELECT name, public_key, enrolled_at, coalesce(revoked_at, ''), tag_key,"
             " ",
             POOL_KEY_OF_RECORD, ",",
             " (SELECT coalesce(string_agg(g.envelope || ':' || encode(g.sealed, 'hex'), ','"
             " ORDER BY g.envelope), '') FROM grants g WHERE g.station = $1)"
             " FROM stations WHERE name = $1");
constexpr auto STATION_TEXT_SQLITE =
    sql_join("SELECT name, public_key, enrolled_at, coalesce(revoked_at, ''), tag_key,"
             " ",
             POOL_KEY_OF_RECORD, ",",
             " (SELECT coalesce(group_concat(g.envelope || ':' || lower(hex(g.sealed)), ','), '')"
             " FROM grants g WHERE g.station = $1)"
             " FROM stations WHERE name = $1");
constexpr Sql STATION = {"reading the station", STATION_TEXT.data(), STATION_TEXT_SQLITE.data()};
constexpr Sql ADD_STATION = {
    "enrolling the station",
    "INSERT INTO stations (name, public_key, enrolled_at, tag_key) VALUES ($1, $2, $3, $4)"};
// (Those the station has no grant of yet: all of them for a station enrolled now.)
constexpr Sql BATCH_KEYS = {
    "reading the batches' data keys",
    "SELECT e.id, e.sealed FROM envelopes e WHERE NOT EXISTS"
    " (SELECT 1 FROM grants g WHERE g.envelope = e.id AND g.station = $1) ORDER BY e.id"};
constexpr Sql ADD_GRANTS = {"granting the batches' data keys",
                            "COPY grants (envelope, station, sealed) FROM STDIN",
                            "INSERT INTO grants (envelope, station, sealed) VALUES (?1, ?2, ?3)"};
// The holder signs every enrolment, its own first: the station of the first signed `enrolled` row
// (an older pool's unsigned history, where there is no signed one).
constexpr Sql POOL_SIGNING_KEY = {
    "reading the pool's signing key",
    "SELECT s.public_key FROM stations s WHERE s.name ="
    " (SELECT j.station FROM journal j WHERE j.event = 'enrolled'"
    "  ORDER BY (CASE WHEN j.seq IS NULL THEN 1 ELSE 0 END), j.id LIMIT 1)"};
constexpr auto STATION_LAST_ROW_TEXT = sql_join("SELECT ", LAST_ROW_COLUMNS, LAST_ROW_OF_STATION);
constexpr Sql STATION_LAST_ROW = {"reading the station's last journal row",
                                  STATION_LAST_ROW_TEXT.data()};

// A running station's sign of life, which the dashboard reads: a station not heard from for a while
// has stopped, or vanished (a crash, a power cut, a network gone).
constexpr Sql HEARTBEAT = {"writing the station's heartbeat",
                           "UPDATE stations SET last_seen = $2 WHERE name = $1"};

// The grants as the station's statement gives them. Returns false when they are not that form.
bool read_grants(const std::string &text, std::vector<BatchGrant> *grants) {
    grants->clear();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t colon = text.find(':', at);
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        BatchGrant grant;
        if (colon == std::string::npos || colon > end || colon == at || colon - at > 18 ||
            end - colon - 1 != 2 * SEALED_DATA_KEY_SIZE ||
            decode_hex(text.c_str() + colon + 1, end - colon - 1, grant.sealed,
                       SEALED_DATA_KEY_SIZE) != SEALED_DATA_KEY_SIZE)
            return false;
        for (std::size_t i = at; i < colon; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            grant.batch = grant.batch * 10 + (text[i] - '0');
        }
        grants->push_back(grant);
        at = end + 1;
    }
    return true;
}

void read_station(const Rows *rows, StationRecord *station) {
    station->name = text(rows, 0);
    station->public_key = text(rows, 1);
    station->enrolled_at = text(rows, 2);
    station->revoked_at = text(rows, 3);
    if (blob(rows, 4, station->tag_key, SEALED_TAG_KEY_SIZE) != SEALED_TAG_KEY_SIZE)
        wipe(station->tag_key, sizeof station->tag_key);
}

} // namespace

namespace store_db {

// Boxes every batch's data key that the station lacks to it, in the caller's transaction. Returns
// the grants written, or -1 (printed).
long long grant_batches(KeyStore *store, const PoolSecret *secret, const char *name,
                        const char *public_hex) {
    std::vector<SealedBatch> batches;
    if (read_sealed_batches(store, BATCH_KEYS, name, &batches) != 0)
        return -1;
    static BulkWrite bulk; // too big for a stack
    if (bulk_start(store, ADD_GRANTS, &bulk) != 0)
        return -1;
    bool ok = true;
    long long written = 0;
    for (const SealedBatch &batch : batches) {
        std::uint8_t grant[SEALED_DATA_KEY_SIZE];
        ok = seal_grant_data_key(secret, batch.sealed, public_hex, batch.id, grant) == 0 &&
             bulk_row(
                 store, ADD_GRANTS, &bulk,
                 {integer_of(batch.id), text_of(name), blob_of(grant, SEALED_DATA_KEY_SIZE)}) == 0;
        if (!ok)
            break;
        ++written;
    }
    ok = bulk_end(store, ADD_GRANTS, &bulk, written, !ok) == 0 && ok;
    return ok ? written : -1;
}

} // namespace store_db

int store_stations(KeyStore *store, std::vector<StationRecord> *stations) {
    stations->clear();
    Rows rows = run(store, STATIONS);
    while (next_row(store, &rows)) {
        StationRecord station;
        read_station(&rows, &station);
        station.last_seen = text(&rows, 5);
        station.run = text(&rows, 6);
        stations->push_back(station);
    }
    return finish(&rows) ? 0 : -1;
}

int store_station(KeyStore *store, const char *name, StationRecord *station) {
    Rows rows = run(store, STATION, {text_of(name)});
    bool found = next_row(store, &rows);
    if (found) {
        read_station(&rows, station);
        station->pool_key = text(&rows, 5);
        if (!read_grants(text(&rows, 6), &station->grants)) {
            print_error("station %s's grants on record are damaged", name);
            found = false;
            station->grants.clear();
        }
    }
    if (!finish(&rows))
        return -1;
    return found ? 1 : 0;
}

int store_pool_signing_key(KeyStore *store, std::string *hex) {
    Rows rows = run(store, POOL_SIGNING_KEY);
    bool found = next_row(store, &rows);
    if (found)
        *hex = text(&rows, 0);
    if (!finish(&rows))
        return -1;
    return found ? 1 : 0;
}

static std::string chain_head(KeyStore *store, const StationRecord &station);

int store_heads(KeyStore *store, std::vector<ChainHead> *heads) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    heads->clear();
    for (const StationRecord &station : stations) {
        std::string head = chain_head(store, station);
        if (head.empty())
            return -1;
        ChainHead each;
        each.name = station.name;
        each.public_key = station.public_key;
        each.seq = std::stoll(head.substr(0, head.find(' ')));
        each.hash = head.substr(head.find(' ') + 1);
        if (each.seq == 0)
            each.hash.clear();
        heads->push_back(each);
    }
    return 0;
}

long long store_enroll(KeyStore *store, const PoolSecret *secret, const char *name,
                       const char *public_hex, const Actor *actor, const char *now, bool *again) {
    *again = false;
    std::uint8_t tag_key[SEALED_TAG_KEY_SIZE];
    if (seal_grant_tag_key(secret, public_hex, tag_key) != 0 || begin(store) != 0)
        return -1;
    StationRecord known;
    int found = grants_in_turn(store) ? store_station(store, name, &known) : -1;
    if (found == 1 && known.revoked_at.empty() && known.public_key == public_hex) {
        // Enrolled already, with this key: it is given the grants it lacks (a pool where an
        // import once raced its enrolment), and nothing else changes.
        *again = true;
        long long granted = grant_batches(store, secret, name, public_hex);
        if (granted < 0 || commit(store) != 0) {
            roll_back(store);
            return -1;
        }
        return granted;
    }
    if (found == 1 && known.revoked_at.empty())
        print_error("station %s is enrolled already, with another public key", name);
    else if (found == 1)
        print_error("station %s was revoked on %s: a name is enrolled once", name,
                    known.revoked_at.c_str());
    JournalRow row = actor_row(actor, now, "enrolled");
    row.message = std::string("enrolled ") + name + " (public key " + public_hex + ")";
    long long granted = -1;
    bool ok = found == 0 &&
              exec(store, ADD_STATION,
                   {text_of(name), text_of(public_hex), text_of(now),
                    blob_of(tag_key, SEALED_TAG_KEY_SIZE)}) == 1 &&
              (granted = grant_batches(store, secret, name, public_hex)) >= 0;
    return commit_with_row(store, actor, &row, ok) == 0 ? granted : -1;
}

// The revoked station's chain head: its last row (seq and the hash the next row's prev would be),
// recorded in the signed revocation, so that no row of it after, nor any taken away, goes unseen.
// Returns "SEQ HASH" ("0 -" for a station with no row), or "" (printed).
static std::string chain_head(KeyStore *store, const StationRecord &station) {
    Rows rows = run(store, STATION_LAST_ROW, {text_of(station.name.c_str())});
    bool found = next_row(store, &rows);
    JournalRow last;
    if (found)
        last = last_row_of(&rows, 0, station.name.c_str());
    if (!finish(&rows))
        return "";
    if (!found)
        return "0 -";
    return std::to_string(last.seq) + " " + chain_head_hash(last, station.public_key);
}

int store_revoke(KeyStore *store, const PoolSecret *secret, const char *name, const Actor *actor,
                 const char *now, std::vector<ResealedBatch> *resealed) {
    resealed->clear();
    if (begin(store) != 0)
        return -1;
    StationRecord known;
    int found = grants_in_turn(store) ? store_station(store, name, &known) : -1;
    if (found == 0)
        print_error("station %s is not enrolled in this pool", name);
    else if (found == 1 && !known.revoked_at.empty())
        print_error("station %s was revoked on %s", name, known.revoked_at.c_str());
    std::string head = found == 1 && known.revoked_at.empty() ? chain_head(store, known) : "";
    JournalRow row = actor_row(actor, now, "revoked");
    row.message = std::string("revoked ") + name + " (chain head " + head + ")";
    bool ok = found == 1 && known.revoked_at.empty() && !head.empty() &&
              // Before its grants go: the batches it was granted are read from them.
              reseal_batches(store, secret, name, now, resealed) == 0 &&
              exec(store, STATION_REVOKED, {text_of(name), text_of(now)}) == 1 &&
              exec(store, STATION_GRANTS_DROPPED, {text_of(name)}) >= 0 &&
              // A station revoked holds no lease: its leased keys are set aside for good (it
              // may have bound them while out of reach), never given to another station.
              exec(store, KEYS_TAKEN_BACK, {text_of(name), text_of(now)}) >= 0;
    return commit_with_row(store, actor, &row, ok);
}

int store_set_aside(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                    const char *now, const char *why) {
    if (begin(store) != 0)
        return -1;
    JournalRow row = actor_row(actor, now, "set_aside");
    row.chip_id = chip_id;
    row.key_number = number;
    row.message = why;
    bool ok = exec(store, KEY_SET_ASIDE,
                   {integer_of(number), text_of(chip_id), text_of(actor->station)}) == 1;
    return commit_with_row(store, actor, &row, ok);
}

int store_heartbeat(KeyStore *store, const char *station, const char *now) {
    long long written = exec(store, HEARTBEAT, {text_of(station), text_of(now)});
    // A connection the server closed (a restart, a network cut) is opened again for the beat.
    if (written < 0 && reconnect_if_lost(store))
        written = exec(store, HEARTBEAT, {text_of(station), text_of(now)});
    if (written == 0)
        print_error("station %s is not enrolled in this pool", station);
    return written == 1 ? 0 : -1;
}
