// Statements run to their end: the rows they changed, scripts, transactions, and a statement run
// once more on a connection opened again after the server closed it.
#include "record/database/engines.h"

#include "messages.h"

#include <cstdlib>

namespace store_db {

// The rows the statement changed (once stepped to its end).
long long changes(KeyStore *store, const Rows *rows) {
    if (store->engine == Engine::SQLITE)
        return sqlite3_changes64(store->lite);
    return std::strtoll(PQcmdTuples(rows->result), nullptr, 10);
}

// Steps the rows to their end. Returns the rows the statement changed, or -1.
long long changed_rows(KeyStore *store, Rows *rows) {
    while (next_row(store, rows)) {
    }
    long long changed = rows->ok ? changes(store, rows) : -1;
    return finish(rows) ? changed : -1;
}

long long exec(KeyStore *store, const Sql &sql, Values params) {
    Rows rows = run(store, sql, params);
    return changed_rows(store, &rows);
}

long long exec_again_if_lost(KeyStore *store, const Sql &sql, Values params) {
    bool alone = store->engine == Engine::POSTGRES && store->pg != nullptr &&
                 PQtransactionStatus(store->pg) == PQTRANS_IDLE;
    Rows rows = run(store, sql, params, !alone);
    if (rows.ok || !alone)
        return changed_rows(store, &rows);
    if (!reconnect_if_lost(store)) {
        print_failure(&rows);
        finish(&rows);
        return -1;
    }
    finish(&rows);
    rows = run(store, sql, params);
    return changed_rows(store, &rows);
}

long long exec_with(KeyStore *store, const Sql &sql, const Value *params, std::size_t count,
                    WriteFailure *failure) {
    bool alone = store->engine == Engine::POSTGRES && store->pg != nullptr &&
                 PQtransactionStatus(store->pg) == PQTRANS_IDLE;
    Rows rows = run_with(store, sql, params, count, false);
    if (!rows.ok && failure != nullptr && alone) {
        failure->unique = rows.sqlstate == UNIQUE_VIOLATION;
        failure->lost = !failure->unique && reconnect_if_lost(store);
        if (failure->unique || failure->lost) {
            finish(&rows);
            return -1;
        }
    }
    if (!rows.ok)
        print_failure(&rows);
    rows.report = true; // (SQLite fails only as it steps)
    return changed_rows(store, &rows);
}

int exec_script(KeyStore *store, const Sql &sql) {
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_exec(store->lite, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    PGresult *result = PQexec(store->pg, sql.postgres);
    bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

int first_row_numbers(KeyStore *store, const Sql &sql, Values params, long long *values,
                      int count) {
    Rows rows = run(store, sql, params);
    bool found = next_row(store, &rows);
    for (int i = 0; found && i < count; ++i)
        values[i] = is_null(&rows, i) ? -1 : integer(&rows, i);
    if (!finish(&rows))
        return -1;
    return found ? 1 : 0;
}

int exec_script_at_once(KeyStore *store, const Sql &sql) {
    if (begin(store) != 0)
        return -1;
    if (exec_script(store, sql) != 0) {
        roll_back(store);
        return -1;
    }
    return commit(store);
}

// A transaction the database has ended itself (SQLite rolls back a commit that failed for a full
// disk) is not rolled back again: that would only add a wrong second message.
void roll_back(KeyStore *store) {
    bool open = store->engine == Engine::SQLITE
                    ? sqlite3_get_autocommit(store->lite) == 0
                    : store->pg != nullptr && PQtransactionStatus(store->pg) != PQTRANS_IDLE;
    if (open)
        exec(store, ROLLBACK);
}

int begin(KeyStore *store) {
    return exec(store, BEGIN) < 0 ? -1 : 0;
}

int commit(KeyStore *store) {
    if (exec(store, COMMIT) >= 0)
        return 0;
    roll_back(store);
    return -1;
}

} // namespace store_db
