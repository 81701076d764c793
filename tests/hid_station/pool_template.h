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
// Drops a test's database once its test is done: hundreds of them otherwise fill the server's
// folder with gigabytes the machine writes out to its disk while the tests run.
void drop_pg_database(const std::string &pg_name);

// The tests' PostgreSQL server's database name, as a URL.
std::string server_url(const std::string &name);

// A record that every test of a kind starts from (a pool with stations enrolled and chips
// provisioned, say), made once for this build by the first test of the kind, the others waiting
// for it, and copied for each: the files it keeps (the SQLite database among them), and on
// PostgreSQL a template database of the tests' server. The test that makes it holds the lock
// until it keeps it (or ends).
struct SharedRecord {
    std::string dir;     // the kept files
    std::string pg_name; // on PostgreSQL: the template database
    bool ready = false;  // made: copy it; else this test makes it, then keep_record
    int lock = -1;
};

// The record of this kind, as the programs and the test program of this build make it.
SharedRecord shared_record(const std::string &kind);
// Keeps those of the files of dir that are there and, on PostgreSQL, the database pg_name as the
// record's, and lets the tests waiting for it go on. False when something could not be kept (the
// test has failed then).
bool keep_record(SharedRecord &shared, const std::string &dir,
                 const std::vector<std::string> &files, const std::string &pg_name);
// Copies the kept files into dir and, on PostgreSQL, makes the new database pg_name from the
// record's. False when something could not be copied (the test has failed then).
bool copy_record(const SharedRecord &shared, const std::string &dir, const std::string &pg_name);
// Lets the waiting tests go on when this test could not make the record (they try in turn).
void let_go(SharedRecord &shared);
