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
// Whole processes are timed, as an operator runs them.
#include "device.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sodium.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    long peak_kib = 0;
};

// Runs hid_station with args to its end, its output thrown away.
Timed run_station(const std::vector<std::string> &args) {
    std::vector<std::string> words = {bin_dir() + "/hid_station"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    long long start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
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

Timed import(const std::string &db, const std::string &keys) {
    Timed timed = run_station({"--db", db, "--secret-key", work + "/station.key", "import", keys});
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

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: station_bench PG_SOCKET_DIR\n");
        return 2;
    }
    pg_dir = argv[1];
    if (sodium_init() < 0)
        return 2;
    sealing_costs();
    char folder[] = "/tmp/station_bench.XXXXXX";
    work = mkdtemp(folder);
    Running far = start_proxy(work + "/far", 5);
    Running near = start_proxy(work + "/near", 1);
    std::size_t near_seen = 0;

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
    std::printf("  PostgreSQL, local socket: %.1f s (%.0f keys/s), station's peak memory %ld KiB\n",
                pg_million.seconds, 1000000 / pg_million.seconds, pg_million.peak_kib);
    std::string lite = work + "/station.db";
    run_station(
        {"--db", lite, "--secret-key", work + "/station.key", "--station", "bench", "init"});
    Timed lite_million = import(lite, million);
    std::printf("  SQLite: %.1f s (%.0f keys/s), station's peak memory %ld KiB\n",
                lite_million.seconds, 1000000 / lite_million.seconds, lite_million.peak_kib);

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

    finish_program(far, SIGTERM, 10000);
    finish_program(near, SIGTERM, 10000);
    std::system(("rm -rf " + work).c_str());
    return 0;
}
