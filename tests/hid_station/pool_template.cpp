#include "pool_template.h"

#include "key_forms.h"
#include "process.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the pool depends on: the program that makes it (as built now) and the keys.
std::string pool_tag(const std::vector<std::string> &keys) {
    std::string what = bin_dir() + "/hid_station";
    struct stat program {};
    if (stat(what.c_str(), &program) == 0)
        what += " " + std::to_string(program.st_size) + " " +
                std::to_string(program.st_mtim.tv_sec) + "." +
                std::to_string(program.st_mtim.tv_nsec);
    for (const std::string &key : keys)
        what += " " + key;
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(what));
    return tag;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs hid_station on the pool db with the secret key file key_file: whether it ended well. What
// it printed must show no key.
bool run_station(const std::string &db, const std::string &key_file,
                 const std::vector<std::string> &keys, const std::vector<std::string> &command) {
    std::vector<std::string> args = {"--db", db, "--station", "line-1", "--secret-key", key_file};
    args.insert(args.end(), command.begin(), command.end());
    Finished done = run_program(Launch{bin_dir() + "/hid_station", args, {}}, 120000);
    EXPECT_EQ(done.status, 0) << command[0] << ": " << done.err;
    EXPECT_EQ(shown(done.out + done.err, keys), "") << done.out << done.err;
    return done.status == 0;
}

// The list of keys imported is the pool's own, beside its secret key file: pools of other keys
// may be made at the same time in the same folder (the PostgreSQL server's).
bool make_pool(const std::string &db, const std::string &key_file,
               const std::vector<std::string> &keys) {
    std::string text;
    for (const std::string &key : keys)
        text += key + "\n";
    std::string key_list = key_file + ".keys.txt";
    write_text(key_list, text);
    bool made = run_station(db, key_file, keys, {"init"}) &&
                run_station(db, key_file, keys, {"import", key_list});
    std::filesystem::remove(key_list);
    return made;
}

bool copy_private(const std::string &from, const std::string &to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << from << ": " << error.message();
    return !error && chmod(to.c_str(), 0600) == 0;
}

// A secret key file and the pin of the pool's key beside it, which init made.
bool copy_key(const std::string &from, const std::string &to) {
    return copy_private(from, to) && copy_private(from + ".pin", to + ".pin");
}

// The pool made once, in a folder of its own: its file and its secret key.
std::string sqlite_pool(const std::vector<std::string> &keys) {
    std::string dir = "/tmp/hid_station_pool." + pool_tag(keys);
    if (std::filesystem::exists(dir + "/ready"))
        return dir;
    int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "can't lock " << dir << ".lock";
        return "";
    }
    bool ready = std::filesystem::exists(dir + "/ready");
    if (!ready) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        ready = make_pool(dir + "/station.db", dir + "/station.key", keys);
        if (ready)
            write_text(dir + "/ready", "");
    }
    close(lock);
    return ready ? dir : "";
}

std::string pg_exec(PGconn *conn, const std::string &statement) {
    PGresult *result = PQexec(conn, statement.c_str());
    std::string error;
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
        error = PQerrorMessage(conn);
    else if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
        error = std::string("=") + PQgetvalue(result, 0, 0);
    PQclear(result);
    return error;
}

// The pool made once as a database of the tests' server (its secret key in the server's folder):
// its name.
std::string pg_pool(const std::vector<std::string> &keys) {
    std::string name = "pool_" + pool_tag(keys);
    std::string key_file = std::string(std::getenv("STATION_TEST_PG")) + "/" + name + ".key";
    PGconn *conn = PQconnectdb(server_url("postgres").c_str());
    // One maker at a time, the others waiting for it: a lock of the server's.
    EXPECT_EQ(pg_exec(conn, "SELECT pg_advisory_lock(hashtext('" + name + "'))"), "=");
    bool ready =
        pg_exec(conn, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "=1" &&
        std::filesystem::exists(key_file);
    if (!ready) {
        std::string building = name + "_new";
        EXPECT_EQ(pg_exec(conn, "DROP DATABASE IF EXISTS " + building), "");
        ready = new_pg_database(building) && make_pool(server_url(building), key_file, keys);
        // Renamed once whole (the last of the station's sessions may still be ending: the
        // server waits for it).
        ready = ready && pg_exec(conn, "ALTER DATABASE " + building + " RENAME TO " + name) == "";
    }
    PQfinish(conn);
    return ready ? name : "";
}

// The size and time of a file, or nothing.
std::string file_stamp(const std::string &path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return "";
    return std::to_string(file.st_size) + " " + std::to_string(file.st_mtim.tv_sec) + "." +
           std::to_string(file.st_mtim.tv_nsec);
}

} // namespace

SharedRecord shared_record(const std::string &kind) {
    // What it depends on: the station and the agent as built now, and the test program that
    // makes it (argv[0], its path, which qemu-arm hands on too).
    std::string what = kind + " " + bin_dir();
    for (const std::string &program : {bin_dir() + "/hid_station", bin_dir() + "/hid_agent",
                                       std::string(program_invocation_name)})
        what += " " + file_stamp(program);
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(what));
    SharedRecord shared;
    const char *server = std::getenv("STATION_TEST_PG");
    // On PostgreSQL in the server's folder: the record lives and goes with the server.
    shared.dir =
        (server != nullptr ? std::string(server) + "/" : std::string("/tmp/hid_station_")) + kind +
        "." + tag;
    if (server != nullptr)
        shared.pg_name = kind + "_" + tag;
    shared.ready = std::filesystem::exists(shared.dir + "/ready");
    if (shared.ready)
        return shared;
    shared.lock = open((shared.dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (shared.lock < 0 || flock(shared.lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "can't lock " << shared.dir << ".lock";
        let_go(shared);
        return shared;
    }
    shared.ready = std::filesystem::exists(shared.dir + "/ready");
    if (shared.ready)
        let_go(shared);
    return shared;
}

bool keep_record(SharedRecord &shared, const std::string &dir,
                 const std::vector<std::string> &files, const std::string &pg_name) {
    std::filesystem::remove_all(shared.dir);
    std::filesystem::create_directory(shared.dir);
    bool kept = true;
    for (const std::string &file : files)
        if (std::filesystem::exists(dir + "/" + file))
            kept = kept && copy_private(dir + "/" + file, shared.dir + "/" + file);
    if (kept && !shared.pg_name.empty()) {
        PGconn *conn = PQconnectdb(server_url("postgres").c_str());
        EXPECT_EQ(pg_exec(conn, "DROP DATABASE IF EXISTS " + shared.pg_name), "");
        PQfinish(conn);
        kept = new_pg_database(shared.pg_name, pg_name);
    }
    if (kept)
        write_text(shared.dir + "/ready", "");
    let_go(shared);
    return kept;
}

bool copy_record(const SharedRecord &shared, const std::string &dir, const std::string &pg_name) {
    bool copied = true;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(shared.dir, error)) {
        std::string file = entry.path().filename().string();
        if (file != "ready")
            copied = copied && copy_private(shared.dir + "/" + file, dir + "/" + file);
    }
    EXPECT_FALSE(error) << shared.dir << ": " << error.message();
    return copied && !error && (shared.pg_name.empty() || new_pg_database(pg_name, shared.pg_name));
}

void let_go(SharedRecord &shared) {
    if (shared.lock >= 0)
        close(shared.lock);
    shared.lock = -1;
}

std::string server_url(const std::string &name) {
    return "postgresql:///" + name + "?host=" + std::getenv("STATION_TEST_PG") + "&user=postgres";
}

bool new_pg_database(const std::string &pg_name, const std::string &template_name) {
    PGconn *conn = PQconnectdb(server_url("postgres").c_str());
    std::string error =
        pg_exec(conn, "CREATE DATABASE " + pg_name +
                          (template_name.empty() ? "" : " TEMPLATE " + template_name) +
                          " STRATEGY FILE_COPY");
    PQfinish(conn);
    EXPECT_EQ(error, "") << pg_name;
    return error.empty();
}

void drop_pg_database(const std::string &pg_name) {
    PGconn *conn = PQconnectdb(server_url("postgres").c_str());
    EXPECT_EQ(pg_exec(conn, "DROP DATABASE IF EXISTS " + pg_name + " WITH (FORCE)"), "") << pg_name;
    PQfinish(conn);
}

std::string copied_pool(const std::vector<std::string> &keys, const std::string &db_file,
                        const std::string &pg_name, const std::string &key_file) {
    if (std::getenv("STATION_TEST_PG") == nullptr) {
        std::string dir = sqlite_pool(keys);
        return !dir.empty() && copy_private(dir + "/station.db", db_file) &&
                       copy_key(dir + "/station.key", key_file)
                   ? db_file
                   : "";
    }
    std::string name = pg_pool(keys);
    return !name.empty() && new_pg_database(pg_name, name) &&
                   copy_key(std::string(std::getenv("STATION_TEST_PG")) + "/" + name + ".key",
                            key_file)
               ? server_url(pg_name)
               : "";
}
