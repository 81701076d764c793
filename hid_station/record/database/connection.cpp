// Opening the record: an SQLite file, or a connection to PostgreSQL with the limits that keep a
// station from waiting for ever; and a connection the server closed, opened again.
#include "record/database/runner.h"

#include "messages.h"
#include "monotonic.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

namespace store_db {

// A commit is on the disk before the station goes on (a power cut loses no binding), and the
// tables' references hold.
static constexpr Sql SQLITE_SETTINGS = {"setting up the database", "",
                                        "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"};
// The server ends a statement that runs longer (a lock waited for ends sooner: lock_timeout).
static constexpr char STATEMENT_LIMIT_OPTION[] = "-c statement_timeout=120s";

int open_sqlite(const char *path, bool create, KeyStore *store) {
    if (create) {
        // Made here, readable by its owner only; SQLite's journal files take the same mode.
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            print_error("can't create %s: %s", path, std::strerror(errno));
            return -1;
        }
        close(fd);
    }
    store->engine = Engine::SQLITE;
    if (sqlite3_open_v2(path, &store->lite, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        if (!create && access(path, F_OK) != 0)
            print_error("no database %s (make one with init)", path);
        else
            print_db_error(store, path);
        store_close(store);
        return -1;
    }
    // Another station's transaction may hold the file for a moment.
    sqlite3_busy_timeout(store->lite, 30000);
    if (exec_script(store, SQLITE_SETTINGS) != 0) {
        store_close(store);
        return -1;
    }
    return 0;
}

// Notices ("already exists, skipping") are not for the operator.
static void ignore_notice(void *, const char *) {}

// A new connection to the server at url, or nullptr (printed).
static pg_conn *connect_postgres(const char *url) {
    // Defaults the URL may override (it comes after them): a server that does not answer, or a
    // network gone dead in the middle of a statement, ends in an error, not in a station that
    // hangs for ever. Where a statement waits for a lock is the pool's lock timeout.
    const char *keywords[] = {
        "connect_timeout",     "options",          "tcp_user_timeout", "keepalives_idle",
        "keepalives_interval", "keepalives_count", "dbname",           nullptr};
    const char *values[] = {"10", STATEMENT_LIMIT_OPTION, "30000", "30", "10", "3", url, nullptr};
    pg_conn *pg = PQconnectdbParams(keywords, values, 1);
    if (pg != nullptr && PQstatus(pg) == CONNECTION_OK)
        PQsetNoticeProcessor(pg, ignore_notice, nullptr);
    return pg;
}

int open_postgres(const char *url, KeyStore *store) {
    store->engine = Engine::POSTGRES;
    store->url = url;
    store->pg = connect_postgres(url);
    if (PQstatus(store->pg) != CONNECTION_OK) {
        print_db_error(store, "connecting to the database");
        store_close(store);
        return -1;
    }
    return 0;
}

void close_connection(KeyStore *store) {
    if (store->lite != nullptr)
        sqlite3_close(store->lite);
    if (store->pg != nullptr)
        PQfinish(store->pg);
    store->lite = nullptr;
    store->pg = nullptr;
}

// A failover (the primary lost, a standby promoted) leaves no server taking writes for a moment:
// a lost connection is tried again for this long, each host of the URL in turn.
static constexpr int RECONNECT_LIMIT_MS = 30000;
static constexpr int RECONNECT_PAUSE_MS = 500;

bool reconnect_if_lost(KeyStore *store) {
    if (store->engine != Engine::POSTGRES || (store->pg == nullptr && !store->reopen_given_up))
        return false;
    // A connection given up on (a server silent past the station's limit) was closed: a new one
    // is made, unless the station is stopping.
    if (store->pg == nullptr) {
        if (!pause_unless_stopped(0))
            return false;
        store->pg = connect_postgres(store->url);
        if (PQstatus(store->pg) == CONNECTION_OK)
            return true;
        print_db_error(store, "can't connect to the database again");
        PQfinish(store->pg);
        store->pg = nullptr;
        return false;
    }
    if (PQstatus(store->pg) != CONNECTION_BAD)
        return false;
    long long deadline = monotonic_ms() + RECONNECT_LIMIT_MS;
    for (;;) {
        PQreset(store->pg);
        if (PQstatus(store->pg) == CONNECTION_OK)
            return true;
        if (monotonic_ms() >= deadline || !pause_unless_stopped(RECONNECT_PAUSE_MS))
            break;
    }
    print_db_error(store, "can't connect to the database again");
    return false;
}

} // namespace store_db

void store_close(KeyStore *store) {
    store_db::close_connection(store);
}

bool store_reusable(const KeyStore *store) {
    return store->pg != nullptr && PQstatus(store->pg) == CONNECTION_OK &&
           PQtransactionStatus(store->pg) == PQTRANS_IDLE;
}
