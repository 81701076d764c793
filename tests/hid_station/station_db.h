// The station tests' own way into the record: a fresh database for a test (an SQLite file, or a
// database of its own on the throwaway PostgreSQL server named by STATION_TEST_PG), and plain
// SQL on it, to set up what a test needs and to check what the programs did.
#pragma once

#include <optional>
#include <string>
#include <vector>

using DbRow = std::vector<std::optional<std::string>>;

// A new, empty database for a test whose files are in dir: dir/station.db, or a PostgreSQL URL.
std::string fresh_database(const std::string &dir);

// Runs one statement on db with text parameters ($1, $2... in both engines) and returns its
// rows. A failure fails the test.
std::vector<DbRow> db_query(const std::string &db, const std::string &sql,
                            const std::vector<std::string> &params = {});

// Holds an SQLite database in an exclusive transaction until unlock_sqlite: to every other
// program it stops answering, as a file held by a hung program does.
struct sqlite3;
sqlite3 *lock_sqlite(const std::string &path);
void unlock_sqlite(sqlite3 *db);
