// A test's pool, copied from one made once: `init` then `import` of the same keys through the
// real hid_station cost a test seconds under the device build's emulator, and every test of a
// kind starts from the same pool.
#pragma once

#include <string>
#include <vector>

// A new database for a test holding the pool of keys as `hid_station --station line-1 init` then
// `import` of those keys make it, and the pool's secret key file copied to key_file. The pool is
// made once for all the tests of this build (by the first test that asks, the others waiting for
// it): an SQLite file, copied to db_file; or a database of the tests' PostgreSQL server
// (STATION_TEST_PG), which a new database pg_name takes as its template. Returns the database
// (the file, or the URL), or "" when the pool could not be made (the test has failed then).
std::string copied_pool(const std::vector<std::string> &keys, const std::string &db_file,
                        const std::string &pg_name, const std::string &key_file);

// A new empty database pg_name on the tests' PostgreSQL server, copied file by file: the server's
// log then holds only what the test itself writes, which is what a test's search reads.
bool new_pg_database(const std::string &pg_name, const std::string &template_name = "");

// The tests' PostgreSQL server's database name, as a URL.
std::string server_url(const std::string &name);
