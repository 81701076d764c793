#include "station_db.h"

#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

using namespace std::string_literals;

std::string fresh_database(const std::string &dir) {
    const char *socket_dir = std::getenv("STATION_TEST_PG");
    // Only a path: no file is made here, and sqlite_query opens without SQLITE_OPEN_CREATE, so a
    // query fails until something has created the database.
    if (socket_dir == nullptr)
        return dir + "/station.db";
    // In process 42 a dir ending in ".Ab3" gives station_42_ab3. Lower case matters: PostgreSQL
    // folds the unquoted name in CREATE DATABASE, but takes the one in the URL as it stands.
    std::string name = "station_" + std::to_string(getpid()) + "_" + dir.substr(dir.rfind('.') + 1);
    for (char &c : name)
        c = static_cast<char>(std::isalnum(static_cast<unsigned char>(c))
                                  ? std::tolower(static_cast<unsigned char>(c))
                                  : '_');
    // Copied file by file: the server's log holds only what the tests write.
    db_query("postgresql:///postgres?host="s + socket_dir + "&user=postgres",
             "CREATE DATABASE " + name + " STRATEGY FILE_COPY");
    return "postgresql:///" + name + "?host=" + socket_dir + "&user=postgres";
}

static std::vector<DbRow> sqlite_query(const std::string &path, const std::string &sql,
                                       const std::vector<std::string> &params) {
    std::vector<DbRow> rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    // The timeout lets a query wait up to 30 s for a lock held by another connection before it
    // fails as busy.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 30000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        // SQLite numbers $1, $2... in the order they first appear: bound by name.
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(
                stmt, sqlite3_bind_parameter_index(stmt, ("$" + std::to_string(i + 1)).c_str()),
                params[i].c_str(), -1, SQLITE_STATIC);
        int step;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
            DbRow row;
            for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
                const unsigned char *value = sqlite3_column_text(stmt, column);
                // NULL stays apart from an empty string. The text is copied because SQLite's
                // pointer lasts only until the next step.
                row.push_back(value != nullptr ? std::optional<std::string>(
                                                     reinterpret_cast<const char *>(value))
                                               : std::nullopt);
            }
            rows.push_back(row);
        }
        EXPECT_EQ(step, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
    } else {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    // The statement goes first: sqlite3_close refuses a connection that still has one. Finalizing
    // null, after a failed open or prepare, does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

static std::vector<DbRow> postgres_query(const std::string &url, const std::string &sql,
                                         const std::vector<std::string> &params) {
    std::vector<DbRow> rows;
    std::vector<const char *> values;
    for (const std::string &param : params)
        values.push_back(param.c_str());
    PGconn *conn = PQconnectdb(url.c_str());
    PGresult *result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    // A failed connection needs no check of its own: it ends up here as a status that is neither
    // of the two accepted, with the reason in PQerrorMessage.
    ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(conn);
    for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); ++r) {
        DbRow row;
        for (int column = 0; column < PQnfields(result); ++column)
            row.push_back(PQgetisnull(result, r, column)
                              ? std::nullopt
                              : std::optional<std::string>(PQgetvalue(result, r, column)));
        rows.push_back(row);
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
}

std::vector<DbRow> db_query(const std::string &db, const std::string &sql,
                            const std::vector<std::string> &params) {
    if (db.rfind("postgresql://", 0) == 0)
        return postgres_query(db, sql, params);
    return sqlite_query(db, sql, params);
}

sqlite3 *lock_sqlite(const std::string &path) {
    sqlite3 *db = nullptr;
    char *error = nullptr;
    // error is set only by sqlite3_exec; when the open itself fails it stays null and the message
    // comes from the handle.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) != SQLITE_OK)
        ADD_FAILURE() << "locking " << path << ": " << (error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return db;
}

void unlock_sqlite(sqlite3 *db) {
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}
