// station_bench PG_SOCKET_DIR: what the station's database work costs, against the throwaway
// PostgreSQL server listening in PG_SOCKET_DIR (tests/hid_station/pg_server) and in SQLite.
// - import of 100,000 keys over the local socket and through delay_proxy adding 5 ms each way,
//   run alternately, three times each, medians compared;
// - import of 20,000 keys through 1 ms each way (the link of the figures this work started
//   from), and of 1,000,000 keys over the local socket and into SQLite, with the station's peak
//   memory;
// - the round trips of one provision, of one provision again on the same chip, and of a store
//   the agent refused, counted by the proxy; and a provision's time through 1 ms each way.
// - sealing a 32-byte key on its own (crypto_box_seal) against in an import's envelope
//   (XChaCha20-Poly1305 under a key sealed once), and opening one as provision does.
// - verify on a million signed journal rows of 8 stations, from the database (SQLite and
//   PostgreSQL) and from a signed export; the rows are signed here, with keys of the bench's own
//   enrolled as the stations, and put in with one bulk write each;
// - what signing and chaining a journal row costs on SQLite: a signed row written as the station
//   writes it (its transaction, the chain's last row read, the row hashed and signed) against the
//   same row written plain, each committed, alternately.
// - a provision with a lease of keys behind a 50 ms link (25 ms each way), against a provision
//   on a local SQLite pool and one on the far pool itself: the time from the start to its
//   "stored" line, alternately.
// - revoke of a station with 1,000,000 free keys to seal again, on PostgreSQL (local socket) and
//   SQLite, with the holder's peak memory.
// - a lease's sync of the rows of 400 devices provisioned out of reach: its time and its
//   signature checks.
// Whole processes are timed, as an operator runs them. Parts can be named to run only those:
// sealing, import, round-trips, verify, signing, lease, revoke, lease-sync (none named: all); and
// every-row (named only): verify beside verify --every-row on form 2's rows in SQLite, the part
// of verify that shows the two side by side without the older form's long runs.
#include "device.h"
#include "keys/chain.h"
#include "keys/seal.h"
#include "record/database/runner.h"
#include "record/journal/journal.h"
#include "record/store.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <sodium.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

std::string pg_dir;
std::string work;
int databases = 0;

struct Timed {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0; // user and system
    long peak_kib = 0;
};

// Runs hid_station with args to its end, its standard output into out (thrown away by default).
Timed run_station(const std::vector<std::string> &args, const std::string &out = "/dev/null") {
    std::vector<std::string> words = {bin_dir() + "/hid_station"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    long long start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    wait4(pid, &wstatus, 0, &usage);
    Timed timed;
    timed.seconds = static_cast<double>(now_ms() - start) / 1000;
    timed.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    timed.peak_kib = usage.ru_maxrss;
    timed.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return timed;
}

// A fresh PostgreSQL database; its URL through the socket folder host.
std::string fresh_pg(const std::string &host) {
    std::string name = "bench_" + std::to_string(getpid()) + "_" + std::to_string(++databases);
    std::string command =
        "psql -q -h " + pg_dir + " -U postgres -d postgres -c 'CREATE DATABASE " + name + "'";
    if (std::system(command.c_str()) != 0)
        std::exit(2);
    return "postgresql:///" + name + "?host=" + host + "&user=postgres";
}

// A pool made at db (init over the local socket); its URL through host.
std::string fresh_pool(const std::string &host) {
    std::string db = fresh_pg(pg_dir);
    if (run_station(
            {"--db", db, "--secret-key", work + "/station.key", "--station", "bench", "init"})
            .status != 0)
        std::exit(2);
    db.replace(db.find("host=" + pg_dir), 5 + pg_dir.size(), "host=" + host);
    return db;
}

std::string key_file(int count) {
    std::string path = work + "/keys_" + std::to_string(count) + ".txt";
    FILE *file = std::fopen(path.c_str(), "w");
    std::mt19937_64 random(static_cast<unsigned long long>(count));
    for (int i = 0; i < count; ++i)
        std::fprintf(file, "%016llx%016llx\n", static_cast<unsigned long long>(random()),
                     static_cast<unsigned long long>(random()));
    std::fclose(file);
    return path;
}

// (key: the pool's secret key file, station.key unless named.)
Timed import(const std::string &db, const std::string &keys, const std::string &key = "") {
    Timed timed = run_station(
        {"--db", db, "--secret-key", key.empty() ? work + "/station.key" : key, "import", keys});
    if (timed.status != 0) {
        std::fprintf(stderr, "station_bench: import into %s failed\n", db.c_str());
        std::exit(2);
    }
    return timed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A delay line in front of the server, listening in a folder of its own.
Running start_proxy(const std::string &dir, int delay_ms) {
    mkdir(dir.c_str(), 0700);
    Running proxy = start_program(
        Launch{bin_dir() + "/delay_proxy",
               {dir + "/.s.PGSQL.5432", pg_dir + "/.s.PGSQL.5432", std::to_string(delay_ms)},
               {}});
    if (!wait_for_output(proxy, "listening\n", 10000))
        std::exit(2);
    return proxy;
}

// The round trips of the proxy's next connection to end.
int next_round_trips(Running &proxy, std::size_t *seen) {
    const std::string line = "round trips: ";
    std::size_t at;
    while ((at = proxy.out.find(line, *seen)) == std::string::npos ||
           proxy.out.find('\n', at) == std::string::npos)
        read_output(proxy, 20);
    *seen = proxy.out.find('\n', at) + 1;
    return std::stoi(proxy.out.substr(at + line.size()));
}

SimDevice chip(const std::string &uuid, bool refusing) {
    SimDevice device = make_device();
    device.uuid = uuid;
    device.listing = "mtd0: 00004000 00001000 \"KEY_CUST\"\n";
    add_flash(device, 0, 0x4000, 0x1000, 0x5a);
    device.config.push_back("skip_sleep");
    if (refusing)
        device.config.push_back("fault write 0");
    return device;
}

// Provisions the chip through db; its exit status and time.
Timed provision(const std::string &db, SimDevice &device) {
    Agent agent = start_agent(device, {"data"});
    long long start = now_ms();
    Running run = start_on_station(
        "hid_station", device, {{agent.host_fd, agent_uevent()}},
        {"--db", db, "--secret-key", work + "/station.key", "--station", "bench", "provision"});
    Finished finished = finish_program(run, 0, 60000);
    Timed timed;
    timed.seconds = static_cast<double>(now_ms() - start) / 1000;
    timed.status = finished.status;
    stop_agent(agent);
    return timed;
}

// Provisions a fresh chip with these options: the seconds from the start to its "stored key"
// line (the device done; a lease's upload follows it), and its exit status.
double until_stored(const std::vector<std::string> &options, const std::string &uuid, int *status) {
    SimDevice device = chip(uuid, false);
    Agent agent = start_agent(device, {"data"});
    std::vector<std::string> args = {"--secret-key", work + "/station.key", "--station", "bench"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("provision");
    long long start = now_ms();
    Running run = start_on_station("hid_station", device, {{agent.host_fd, agent_uevent()}}, args);
    wait_for_output(run, "stored key", 60000);
    double seconds = static_cast<double>(now_ms() - start) / 1000;
    *status = finish_program(run, 0, 60000).status;
    stop_agent(agent);
    remove_device(device);
    return seconds;
}

void lease_overhead() {
    std::printf("== provision with a lease behind 25 ms each way, against a local SQLite pool\n");
    Running link = start_proxy(work + "/link", 25);
    std::string keys = key_file(100);
    std::string far = fresh_pool(work + "/link");
    import(far, keys);
    // The local pool with a key of its own: a station keeps the head of its chain in each pool
    // by the pool's key, and one key file makes one pool key.
    std::string lite = work + "/lease_local.db", local_key = work + "/local.key";
    run_station({"--db", lite, "--secret-key", local_key, "--station", "bench", "init"});
    import(lite, keys, local_key);
    // The lease is a station's of its own (a station writes its chain either to the pool or to
    // its buffer, not both): lease-1, enrolled in the far pool.
    std::string lease_key = work + "/lease.key";
    run_station({"--db", far, "--secret-key", work + "/station.key", "pool-key"},
                work + "/pool_key.txt");
    std::string pool_key, public_key;
    std::ifstream(work + "/pool_key.txt") >> pool_key;
    run_station({"--secret-key", lease_key, "station-key", "--pool-key", pool_key},
                work + "/lease_key.txt");
    std::ifstream(work + "/lease_key.txt") >> public_key;
    if (run_station({"--db", far, "--secret-key", work + "/station.key", "--station", "bench",
                     "enroll", "lease-1", public_key})
            .status != 0)
        std::exit(2);
    std::string buffer = work + "/lease.db";
    std::vector<std::string> leased = {"--db",      far,       "--secret-key", lease_key,
                                       "--station", "lease-1", "--buffer",     buffer,
                                       "--lease",   "64"};
    int status = 0;
    until_stored(leased, "0e000000000000ff", &status); // the buffer made, the lease taken
    std::vector<double> local, direct, lease;
    for (int round = 0; round < 9; ++round) {
        // A chip of its own for each: the far pool and the lease are one pool.
        char uuid[3][17];
        for (int i = 0; i < 3; ++i)
            std::snprintf(uuid[i], sizeof uuid[i], "0e%02x%012x", i, round);
        int statuses[3] = {};
        local.push_back(
            until_stored({"--db", lite, "--secret-key", local_key}, uuid[0], &statuses[0]));
        direct.push_back(until_stored({"--db", far}, uuid[1], &statuses[1]));
        lease.push_back(until_stored(leased, uuid[2], &statuses[2]));
        if (statuses[0] != 0 || statuses[1] != 0 || statuses[2] != 0)
            std::printf("  round %d: exit %d, %d, %d\n", round + 1, statuses[0], statuses[1],
                        statuses[2]);
    }
    std::printf("  to \"stored\", medians of 9: local SQLite %.3f s, the far pool itself %.3f s,"
                " with the lease %.3f s: the lease's overhead over local %+.0f ms\n",
                median(local), median(direct), median(lease),
                (median(lease) - median(local)) * 1000);
    finish_program(link, SIGTERM, 10000);
}

// A sync of what a lease's buffer holds after devices provisioned while the pool was out of reach
// (a local SQLite pool; the station's rows are checked the same on either engine): its time, the
// rows, and the signature checks the process made (counted by bench/verify_count.cpp, preloaded).
void lease_sync() {
    constexpr int DEVICES = 400;
    std::printf("== sync of a lease's rows after %d devices provisioned out of reach\n", DEVICES);
    std::string lite = work + "/sync_pool.db", sync_key = work + "/sync.key";
    std::vector<std::string> station = {"--secret-key", sync_key, "--station", "bench"};
    std::vector<std::string> init = station;
    init.insert(init.end(), {"--db", lite, "init"});
    run_station(init);
    import(lite, key_file(DEVICES + 10), sync_key);
    std::string buffer = work + "/sync_lease.db", lease = std::to_string(DEVICES + 2);
    int status = 0;
    until_stored({"--db", lite, "--secret-key", sync_key, "--buffer", buffer, "--lease", lease},
                 "0f00000000000000", &status);
    int failed = status != 0 ? 1 : 0;
    for (int i = 1; i <= DEVICES; ++i) {
        char uuid[17];
        std::snprintf(uuid, sizeof uuid, "0f%014x", i);
        until_stored({"--db", work + "/away/pool.db", "--secret-key", sync_key, "--buffer", buffer,
                      "--lease", lease},
                     uuid, &status);
        failed += status != 0 ? 1 : 0;
    }
    std::string count = work + "/verify_count";
    setenv("LD_PRELOAD", (lib_dir() + "/libverify_count.so").c_str(), 1);
    setenv("VERIFY_COUNT_FILE", count.c_str(), 1);
    std::vector<std::string> sync = station;
    sync.insert(sync.end(), {"--db", lite, "--buffer", buffer, "sync"});
    Timed synced = run_station(sync, work + "/sync.out");
    unsetenv("LD_PRELOAD");
    unsetenv("VERIFY_COUNT_FILE");
    std::ifstream said(work + "/sync.out"), counted(count);
    std::string line;
    std::getline(said, line);
    long checks = -1;
    counted >> checks;
    std::printf("  %d devices failed; sync: exit %d, %.3f s, \"%s\", %ld signature checks in the "
                "process\n",
                failed, synced.status, synced.seconds, line.c_str(), checks);
}

// Microseconds per call of each way of sealing, and of opening one key as provision does.
void sealing_costs() {
    constexpr int ROUNDS = 20000;
    unsigned char public_key[crypto_box_PUBLICKEYBYTES], secret_key[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(public_key, secret_key);
    unsigned char key[32] = {1}, data_key[32], box[32 + crypto_box_SEALBYTES];
    unsigned char sealed[32 + 40], data_box[32 + crypto_box_SEALBYTES], opened[32];
    crypto_aead_xchacha20poly1305_ietf_keygen(data_key);
    crypto_box_seal(data_box, data_key, sizeof data_key, public_key);
    long long start = now_ms();
    for (int i = 0; i < ROUNDS; ++i)
        crypto_box_seal(box, key, sizeof key, public_key);
    double each_box = static_cast<double>(now_ms() - start) * 1000 / ROUNDS;
    start = now_ms();
    for (int i = 0; i < ROUNDS; ++i) {
        randombytes_buf(sealed, 24);
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + 24, nullptr, key, sizeof key, nullptr,
                                                   0, nullptr, sealed, data_key);
    }
    double each_envelope = static_cast<double>(now_ms() - start) * 1000 / ROUNDS;
    start = now_ms();
    for (int i = 0; i < ROUNDS / 10; ++i) {
        unsigned char opened_key[32];
        if (crypto_box_seal_open(opened_key, data_box, sizeof data_box, public_key, secret_key) !=
                0 ||
            crypto_aead_xchacha20poly1305_ietf_decrypt(opened, nullptr, nullptr, sealed + 24, 48,
                                                       nullptr, 0, sealed, opened_key) != 0)
            std::exit(2);
    }
    double each_open = static_cast<double>(now_ms() - start) * 10000 / ROUNDS;
    std::printf("== sealing a 32-byte key\n  crypto_box_seal of each key: %.1f us; in an "
                "envelope: %.1f us (%.0fx less); opening one as provision does: %.1f us\n",
                each_box, each_envelope, each_box / each_envelope, each_open);
}

long long clock_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
long long now_us() {
    return clock_us(CLOCK_MONOTONIC);
}
// The process's processor time: what a computation costs, whatever else the machine runs.
long long cpu_us() {
    return clock_us(CLOCK_PROCESS_CPUTIME_ID);
}

// --- the signed journal ---

constexpr int SIGNED_STATIONS = 8;
constexpr long long SIGNED_ROWS = 1000000;
constexpr int SIGNED_KEYS = 1000; // the keys the rows name
constexpr char SIGNED_COLUMNS[] =
    "at, station, slot, chip_id, key_number, event, message, batch, seq, prev_hash, signature";

// A field's line of the signed form as keys/chain.h describes it (written again here): the name,
// then " -" for none or " LENGTH:VALUE".
void form_field(std::string *form, const char *name, const char *value) {
    *form += name;
    if (value == nullptr) {
        *form += " -\n";
        return;
    }
    *form += ' ' + std::to_string(std::strlen(value)) + ':' + value + '\n';
}

std::string utc(std::time_t at) {
    char text[32];
    std::tm tm{};
    gmtime_r(&at, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string sha256_hex(const std::string &text) {
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

// Station index's chain of rows, signed with secret_key, in COPY's text form into path: each
// device plugged, bound to a key, stored and removed, one device a second from start. Of form 2
// naming the pool by its signing key pool, or of form 1 (pool "").
void write_signed_rows(int index, const unsigned char *secret_key, long long rows,
                       std::time_t start, const std::string &path, const std::string &pool) {
    static const char *const EVENTS[] = {"plugged", "bound", "stored", "removed"};
    std::string station = "line-" + std::to_string(index + 1);
    std::string prev(64, '0');
    if (!pool.empty()) {
        unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_ed25519_sk_to_pk(public_key, secret_key);
        char key_hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        sodium_bin2hex(key_hex, sizeof key_hex, public_key, sizeof public_key);
        std::string origin = "hid_station chain start 2\n";
        form_field(&origin, "pool", pool.c_str());
        form_field(&origin, "station", station.c_str());
        form_field(&origin, "key", key_hex);
        prev = sha256_hex(origin);
    }
    FILE *out = std::fopen(path.c_str(), "w");
    std::string at, slot, chip;
    for (long long seq = 1; seq <= rows; ++seq) {
        long long device = (seq - 1) / 4;
        const char *event = EVENTS[(seq - 1) % 4];
        if ((seq - 1) % 4 == 0) {
            at = utc(start + static_cast<std::time_t>(device));
            slot = "1-1." + std::to_string(device % 8 + 1);
            char id[40];
            std::snprintf(id, sizeof id, "%02x%014llx", index, device);
            chip = id;
        }
        bool keyed = event == EVENTS[1] || event == EVENTS[2];
        std::string key = std::to_string(device % SIGNED_KEYS + 1);
        std::string seq_text = std::to_string(seq);
        std::string form =
            pool.empty() ? "hid_station journal row 1\n" : "hid_station journal row 2\n";
        if (!pool.empty())
            form_field(&form, "pool", pool.c_str());
        form_field(&form, "station", station.c_str());
        form_field(&form, "seq", seq_text.c_str());
        form_field(&form, "prev", prev.c_str());
        form_field(&form, "at", at.c_str());
        form_field(&form, "event", event);
        form_field(&form, "slot", slot.c_str());
        form_field(&form, "chip_id", keyed ? chip.c_str() : nullptr);
        form_field(&form, "key_number", keyed ? key.c_str() : nullptr);
        form_field(&form, "batch", nullptr);
        form_field(&form, "message", nullptr);
        const auto *bytes = reinterpret_cast<const unsigned char *>(form.data());
        unsigned char signature[crypto_sign_BYTES], hash[crypto_hash_sha256_BYTES];
        crypto_sign_detached(signature, nullptr, bytes, form.size(), secret_key);
        char signature_hex[2 * crypto_sign_BYTES + 1];
        sodium_bin2hex(signature_hex, sizeof signature_hex, signature, sizeof signature);
        std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t\\N\t\\N\t%lld\t%s\t%s\n", at.c_str(),
                     station.c_str(), slot.c_str(), keyed ? chip.c_str() : "\\N",
                     keyed ? key.c_str() : "\\N", event, seq, prev.c_str(), signature_hex);
        // Form 2's link covers the signature too.
        if (!pool.empty()) {
            form_field(&form, "signature", signature_hex);
            bytes = reinterpret_cast<const unsigned char *>(form.data());
        }
        crypto_hash_sha256(hash, bytes, form.size());
        char hash_hex[2 * crypto_hash_sha256_BYTES + 1];
        sodium_bin2hex(hash_hex, sizeof hash_hex, hash, sizeof hash);
        prev = hash_hex;
    }
    std::fclose(out);
}

// Enrolls SIGNED_STATIONS stations of the bench's own keys in db and writes their signed rows
// (SIGNED_ROWS in all) into files, one a station, signed on two threads: of form 2 (naming the
// pool by the signing key pool-key prints), or of form 1 (older: true). Returns the files.
std::vector<std::string> signed_row_files(const std::string &db, bool older) {
    std::vector<std::string> files;
    std::vector<std::array<unsigned char, crypto_sign_SECRETKEYBYTES>> secrets(SIGNED_STATIONS);
    for (int s = 0; s < SIGNED_STATIONS; ++s) {
        unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_keypair(public_key, secrets[s].data());
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
        if (run_station({"--db", db, "--secret-key", work + "/station.key", "--station", "bench",
                         "enroll", "line-" + std::to_string(s + 1), hex})
                .status != 0)
            std::exit(2);
        files.push_back(work + "/rows_" + std::to_string(s) + ".tsv");
    }
    std::string pool;
    if (!older) {
        std::string said = work + "/pool_key.txt";
        if (run_station({"--db", db, "pool-key"}, said).status != 0)
            std::exit(2);
        std::ifstream in(said);
        std::getline(in, pool);
    }
    std::time_t start = std::time(nullptr) + 60;
    long long start_ms = now_ms();
    std::vector<std::thread> threads;
    for (int half = 0; half < 2; ++half)
        threads.emplace_back([&, half] {
            for (int s = half; s < SIGNED_STATIONS; s += 2)
                write_signed_rows(s, secrets[s].data(), SIGNED_ROWS / SIGNED_STATIONS, start,
                                  files[s], pool);
        });
    for (std::thread &thread : threads)
        thread.join();
    std::printf("  %lld rows of %d stations signed in form %d in %.1f s (2 threads)\n", SIGNED_ROWS,
                SIGNED_STATIONS, older ? 1 : 2, static_cast<double>(now_ms() - start_ms) / 1000);
    sodium_memzero(secrets.data(), secrets.size() * sizeof secrets[0]);
    return files;
}

// Puts the rows of the files into the SQLite file at path, in one transaction.
void fill_sqlite(const std::string &path, const std::vector<std::string> &files) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    std::string sql = "INSERT INTO journal ("s + SIGNED_COLUMNS +
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
        std::exit(2);
    for (const std::string &file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::size_t at = 0;
            for (int column = 1; column <= 11; ++column) {
                std::size_t end = line.find('\t', at);
                std::string value = line.substr(at, end == std::string::npos ? end : end - at);
                at = end + 1;
                if (value == "\\N")
                    sqlite3_bind_null(insert, column);
                else if (column == 5 || column == 9)
                    sqlite3_bind_int64(insert, column, std::stoll(value));
                else
                    sqlite3_bind_text(insert, column, value.c_str(), -1, SQLITE_TRANSIENT);
            }
            if (sqlite3_step(insert) != SQLITE_DONE) {
                std::fprintf(stderr, "station_bench: %s\n", sqlite3_errmsg(db));
                std::exit(2);
            }
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::exit(2);
    sqlite3_close(db);
}

// Puts the rows of the files into the PostgreSQL database of url with COPY, then has the server
// gather its statistics as autovacuum soon would.
void fill_postgres(const std::string &url, const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        std::string command = "psql -q -d '" + url + "' -c \"\\copy journal (" + SIGNED_COLUMNS +
                              ") FROM '" + file + "'\"";
        if (std::system(command.c_str()) != 0)
            std::exit(2);
    }
    if (std::system(("psql -q -d '" + url + "' -c 'VACUUM ANALYZE journal'").c_str()) != 0)
        std::exit(2);
}

// The last line a command wrote into path.
std::string last_line(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    return last;
}

void report(const char *what, const Timed &timed, const std::string &out) {
    std::printf("  %s: exit %d, %.1f s (processor %.1f s: %.2f cores), peak %ld KiB\n    %s\n",
                what, timed.status, timed.seconds, timed.cpu_seconds,
                timed.cpu_seconds / timed.seconds, timed.peak_kib, last_line(out).c_str());
}

// verify on the database at db, then export --signed and verify --file; each with (every_row)
// verify --every-row beside it.
void verify_all(const char *engine, const std::string &db, bool every_row) {
    std::string said = work + "/verify.txt", record = work + "/record.jsonl";
    std::string line = std::string(engine) + ", verify";
    report(line.c_str(), run_station({"--db", db, "verify"}, said), said);
    if (every_row) {
        line = std::string(engine) + ", verify --every-row";
        report(line.c_str(), run_station({"--db", db, "verify", "--every-row"}, said), said);
    }
    Timed exported = run_station({"--db", db, "export", "--signed"}, record);
    struct stat file {};
    stat(record.c_str(), &file);
    std::printf("  %s, export --signed: exit %d, %.1f s, %.0f MB\n", engine, exported.status,
                exported.seconds, static_cast<double>(file.st_size) / 1e6);
    line = std::string(engine) + ", verify --file (no database)";
    report(line.c_str(), run_station({"verify", "--file", record}, said), said);
    if (every_row) {
        line = std::string(engine) + ", verify --file --every-row (no database)";
        report(line.c_str(), run_station({"verify", "--file", record, "--every-row"}, said), said);
    }
}

// The rows of form 2 on SQLite alone: verify beside verify --every-row.
void verify_every_row() {
    std::printf("== verify beside verify --every-row on %lld signed journal rows of %d stations, "
                "SQLite (%u processors online)\n",
                SIGNED_ROWS, SIGNED_STATIONS, std::thread::hardware_concurrency());
    std::string keys = key_file(SIGNED_KEYS);
    std::string lite = work + "/signed.db";
    if (run_station(
            {"--db", lite, "--secret-key", work + "/station.key", "--station", "bench", "init"})
            .status != 0)
        std::exit(2);
    import(lite, keys);
    std::vector<std::string> files = signed_row_files(lite, false);
    fill_sqlite(lite, files);
    verify_all("SQLite, form 2", lite, true);
    std::remove(lite.c_str());
    for (const std::string &file : files)
        std::remove(file.c_str());
}

void verify_million() {
    std::printf("== verify on %lld signed journal rows of %d stations (%u processors online)\n",
                SIGNED_ROWS, SIGNED_STATIONS, std::thread::hardware_concurrency());
    std::string keys = key_file(SIGNED_KEYS);
    std::vector<std::string> files;
    // The rows of the older form (one signature checked a row) beside those of the new.
    for (bool older : {true, false}) {
        std::string lite = work + "/signed.db";
        if (run_station(
                {"--db", lite, "--secret-key", work + "/station.key", "--station", "bench", "init"})
                .status != 0)
            std::exit(2);
        import(lite, keys);
        files = signed_row_files(lite, older);
        long long start = now_ms();
        fill_sqlite(lite, files);
        std::printf("  SQLite filled in %.1f s\n", static_cast<double>(now_ms() - start) / 1000);
        verify_all(older ? "SQLite, form 1" : "SQLite, form 2", lite, !older);
        std::remove(lite.c_str());
    }

    std::string pg = fresh_pool(pg_dir);
    import(pg, keys);
    files = signed_row_files(pg, false);
    long long start = now_ms();
    fill_postgres(pg, files);
    std::printf("  PostgreSQL filled in %.1f s\n", static_cast<double>(now_ms() - start) / 1000);
    verify_all("PostgreSQL, form 2", pg, true);
    for (const std::string &file : files)
        std::remove(file.c_str());
}

// What a journal row's signature and chain cost on SQLite: the row written as the station writes
// it (journal_row: a transaction, the chain's last row read, the row's form hashed and signed)
// against the same row inserted plain (outside the chain: unsigned history), each committed,
// alternately; and the form, hash and signature alone.
void signing_cost() {
    constexpr int ROUNDS = 300;
    std::printf("== a journal row signed and chained against one written plain, SQLite, %d "
                "rounds alternately\n",
                ROUNDS);
    std::string path = work + "/signing.db", secret_path = work + "/signing.key";
    KeyStore store;
    PoolSecret secret;
    if (seal_start() != 0 || store_open(path.c_str(), true, &store) != 0 ||
        store_init(&store, secret_path.c_str(), "bench", "2026-01-01T00:00:00Z") != 0)
        std::exit(2);
    store_close(&store);
    if (store_open(path.c_str(), false, &store) != 0 ||
        seal_read_pool_secret(secret_path.c_str(), store.public_key, &secret) != 0)
        std::exit(2);
    const Actor actor = {"bench", "1-1.2", &secret};
    static constexpr store_db::Sql PLAIN = {
        "writing a plain row",
        "INSERT INTO journal (at, station, slot, chip_id, event) VALUES ($1, $2, $3, $4, $5)"};
    std::vector<double> signed_ms, plain_ms;
    for (int round = 0; round < ROUNDS; ++round) {
        std::string now = utc(std::time(nullptr));
        long long start = now_us();
        JournalRow row = store_db::actor_row(&actor, now.c_str(), "stored");
        row.chip_id = "1d2c3b4a59687706";
        if (store_db::journal_row(&store, &actor, &row) != 0)
            std::exit(2);
        signed_ms.push_back(static_cast<double>(now_us() - start) / 1000);
        start = now_us();
        if (store_db::exec(&store, PLAIN,
                           {store_db::text_of(now.c_str()), store_db::text_of("bench"),
                            store_db::text_of("1-1.2"), store_db::text_of("1d2c3b4a59687706"),
                            store_db::text_of("stored")}) != 1)
            std::exit(2);
        plain_ms.push_back(static_cast<double>(now_us() - start) / 1000);
    }
    std::printf("  medians: signed %.3f ms, plain %.3f ms: %+.3f ms a row\n", median(signed_ms),
                median(plain_ms), median(signed_ms) - median(plain_ms));
    constexpr int FORMS = 20000;
    JournalRow row = store_db::actor_row(&actor, "2026-12-17T08:00:00Z", "stored");
    row.seq = 7;
    row.prev = CHAIN_START;
    row.chip_id = "1d2c3b4a59687706";
    row.key_number = 42;
    long long start = cpu_us();
    for (int i = 0; i < FORMS; ++i) {
        std::string form = chain_form(row);
        char hash[ROW_HASH_HEX_SIZE];
        chain_hash(form, hash);
        chain_sign(&secret, form, &row);
    }
    std::printf(
        "  the form, its SHA-256 and its signature alone: %.1f us of processor time a row\n",
        static_cast<double>(cpu_us() - start) / FORMS);
    std::uint8_t public_key[POOL_KEY_SIZE];
    crypto_sign_ed25519_sk_to_pk(public_key, secret.station_sign_secret);
    std::string form = chain_form(row);
    start = cpu_us();
    for (int i = 0; i < FORMS / 4; ++i)
        if (!chain_signed_by(public_key, form, row.signature))
            std::exit(2);
    std::printf("  a signature checked as verify does: %.1f us of processor time a row\n",
                static_cast<double>(cpu_us() - start) * 4 / FORMS);
    sodium_memzero(&secret, sizeof secret);
    store_close(&store);
    std::remove(path.c_str());
}

// A pool at db with the keys of the file imported and a station line-2 enrolled; then its
// revocation, timed: every free key sealed again.
void revoke_million(const char *engine, const std::string &db, const std::string &keys) {
    import(db, keys);
    std::string line_2 = work + "/line-2.key";
    std::string printed = work + "/line-2.out";
    unlink(line_2.c_str());
    if (run_station({"--secret-key", line_2, "station-key"}, printed).status != 0)
        std::exit(2);
    std::ifstream in(printed);
    std::string public_key;
    std::getline(in, public_key);
    if (run_station({"--db", db, "--secret-key", work + "/station.key", "--station", "bench",
                     "enroll", "line-2", public_key})
            .status != 0)
        std::exit(2);
    Timed timed = run_station({"--db", db, "--secret-key", work + "/station.key", "--station",
                               "bench", "revoke", "line-2"},
                              printed);
    std::ifstream told(printed);
    std::string line, last;
    while (std::getline(told, line))
        last = line;
    std::printf("  %s: exit %d, %.1f s (%.1f s of processor), holder's peak memory %ld KiB: %s\n",
                engine, timed.status, timed.seconds, timed.cpu_seconds, timed.peak_kib,
                last.c_str());
}

void revoke_costs() {
    std::printf("== revoke of a station with 1,000,000 free keys to seal again (goal: 60 s)\n");
    std::string million = key_file(1000000);
    revoke_million("PostgreSQL, local socket", fresh_pool(pg_dir), million);
    // A pool of its own secret: the holder's kept head of its chain names the other pool's rows.
    std::string lite = work + "/revoke.db";
    rename((work + "/station.key").c_str(), (work + "/pg-station.key").c_str());
    unlink((work + "/station.key.pin").c_str());
    unlink((work + "/station.key.head").c_str());
    run_station(
        {"--db", lite, "--secret-key", work + "/station.key", "--station", "bench", "init"});
    revoke_million("SQLite", lite, million);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: station_bench PG_SOCKET_DIR [PART...]\n");
        return 2;
    }
    pg_dir = argv[1];
    setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is measured
    std::set<std::string> parts(argv + 2, argv + argc);
    auto wanted = [&](const char *part) { return parts.empty() || parts.count(part) > 0; };
    if (sodium_init() < 0)
        return 2;
    if (wanted("sealing"))
        sealing_costs();
    char folder[] = "/tmp/station_bench.XXXXXX";
    work = mkdtemp(folder);
    Running far = start_proxy(work + "/far", 5);
    Running near = start_proxy(work + "/near", 1);
    std::size_t near_seen = 0;

    if (wanted("import")) {
        std::printf("== import of 100,000 keys: local socket against 5 ms each way, alternately\n");
        std::string hundred_k = key_file(100000);
        std::vector<double> local, remote;
        for (int round = 0; round < 3; ++round) {
            local.push_back(import(fresh_pool(pg_dir), hundred_k).seconds);
            remote.push_back(import(fresh_pool(work + "/far"), hundred_k).seconds);
            std::printf("  round %d: %.2f s local, %.2f s through 5 ms\n", round + 1, local.back(),
                        remote.back());
        }
        std::printf("  medians: %.2f s local (%.0f keys/s), %.2f s through 5 ms (%.0f keys/s):"
                    " %.2fx (goal: at most 1.5x)\n",
                    median(local), 100000 / median(local), median(remote), 100000 / median(remote),
                    median(remote) / median(local));

        std::printf("== import of 20,000 keys through 1 ms each way\n");
        std::string twenty_k = key_file(20000);
        Timed twenty = import(fresh_pool(work + "/near"), twenty_k);
        next_round_trips(near, &near_seen); // init's connection went direct; this is the import's
        std::printf("  %.2f s (%.0f keys/s)\n", twenty.seconds, 20000 / twenty.seconds);

        std::printf("== import of 1,000,000 keys\n");
        std::string million = key_file(1000000);
        Timed pg_million = import(fresh_pool(pg_dir), million);
        std::printf(
            "  PostgreSQL, local socket: %.1f s (%.0f keys/s), station's peak memory %ld KiB\n",
            pg_million.seconds, 1000000 / pg_million.seconds, pg_million.peak_kib);
        std::string lite = work + "/station.db";
        run_station(
            {"--db", lite, "--secret-key", work + "/station.key", "--station", "bench", "init"});
        Timed lite_million = import(lite, million);
        std::printf("  SQLite: %.1f s (%.0f keys/s), station's peak memory %ld KiB\n",
                    lite_million.seconds, 1000000 / lite_million.seconds, lite_million.peak_kib);
    }

    if (wanted("round-trips")) {
        std::printf("== round trips to PostgreSQL per provision (through 1 ms each way)\n");
        std::string db = fresh_pool(work + "/near");
        std::string keys = work + "/few.txt";
        FILE *few = std::fopen(keys.c_str(), "w");
        std::fputs("00112233445566778899aabbccddeeff\n102132435465768798a9bacbdcedfe0f\n", few);
        std::fclose(few);
        import(db, keys);
        next_round_trips(near, &near_seen);
        SimDevice fresh = chip("1d2c3b4a59687706", false);
        SimDevice refusing = chip("a1b2c3d4e5f60718", true);
        struct {
            const char *what;
            SimDevice *device;
        } cases[] = {{"a fresh chip", &fresh},
                     {"the same chip again", &fresh},
                     {"a store the agent refused", &refusing}};
        for (auto &c : cases) {
            Timed timed = provision(db, *c.device);
            std::printf("  %s: exit %d, %d round trips, %.3f s in all\n", c.what, timed.status,
                        next_round_trips(near, &near_seen), timed.seconds);
        }
        remove_device(fresh);
        remove_device(refusing);
    }

    if (wanted("lease"))
        lease_overhead();
    if (wanted("lease-sync"))
        lease_sync();
    if (wanted("verify"))
        verify_million();
    if (parts.count("every-row") > 0)
        verify_every_row();
    if (wanted("signing"))
        signing_cost();
    if (wanted("revoke"))
        revoke_costs();

    finish_program(far, SIGTERM, 10000);
    finish_program(near, SIGTERM, 10000);
    std::system(("rm -rf " + work).c_str());
    return 0;
}
