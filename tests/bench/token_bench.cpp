// token_bench: what keeping the pool's secret in a PKCS#11 token costs a provision. Two pools
// in SQLite, one whose secret key file is plain and one whose file is wrapped by a SoftHSM2
// token of the bench's own; the same chip provisioned again through each, alternately, whole
// hid_station processes as an operator runs them; medians compared.
#include "device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Odd, so the median is one measured value: of 41 sorted times, index 20 has 20 on either side.
constexpr int ROUNDS = 41;

// Set once by main, before any path is built from it; both pools, their key files and the token
// live under it.
std::string work;

// Runs hid_station on the chip's station with args; its exit status and milliseconds.
int provision(SimDevice &chip, const std::vector<std::string> &options, double *ms) {
    // The agent is started before the clock and stopped after it, so the time covers the
    // hid_station process alone, from its start to its end.
    Agent agent = start_agent(chip, {"data"});
    std::vector<std::string> args = options;
    args.push_back("provision");
    long long start = now_ms();
    Running run = start_on_station("hid_station", chip, {{agent.host_fd, agent_uevent()}}, args);
    Finished finished = finish_program(run, 0, 60000);
    *ms = static_cast<double>(now_ms() - start);
    stop_agent(agent);
    return finished.status;
}

// Runs a command that needs no chip: the list of attached devices is empty. The options go in
// front, so {"import", keys} becomes "--db ... --station bench import .../keys.txt".
int station(SimDevice &chip, const std::vector<std::string> &options,
            std::vector<std::string> args) {
    args.insert(args.begin(), options.begin(), options.end());
    Running run = start_on_station("hid_station", chip, {}, args);
    return finish_program(run, 0, 60000).status;
}

SimDevice make_chip(const std::string &uuid) {
    SimDevice device = make_device();
    device.uuid = uuid;
    // The sizes here are hexadecimal and must agree with the add_flash call below: 0x4000 bytes in
    // erase blocks of 0x1000, four blocks.
    device.listing = "mtd0: 00004000 00001000 \"KEY_CUST\"\n";
    add_flash(device, 0, 0x4000, 0x1000, 0x5a);
    device.config.push_back("skip_sleep");
    return device;
}

// Takes a copy, so sorting leaves the caller's order alone; values must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    char folder[] = "/tmp/token_bench.XXXXXX";
    // mkdtemp writes the final name over the X's, so folder has to be a writable array.
    work = mkdtemp(folder);
    std::string conf = work + "/softhsm2.conf";
    FILE *file = std::fopen(conf.c_str(), "w");
    std::fprintf(file, "directories.tokendir = %s/tokens\nobjectstore.backend = file\n",
                 work.c_str());
    std::fclose(file);
    mkdir((work + "/tokens").c_str(), 0700);
    // Must come before softhsm2-util runs: the child inherits the variable and so creates its
    // token under work, not in the system's token folder.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    // The label and user PIN must match the token= part of the URI and the PIN file below.
    if (std::system("softhsm2-util --init-token --free --label bench --pin 4711 --so-pin 0815 "
                    ">/dev/null") != 0)
        return 2;
    std::string pin = work + "/pin";
    file = std::fopen(pin.c_str(), "w");
    std::fputs("4711\n", file);
    std::fclose(file);
    chmod(pin.c_str(), 0600);
    std::string keys = work + "/keys.txt";
    file = std::fopen(keys.c_str(), "w");
    std::fputs("00112233445566778899aabbccddeeff\n102132435465768798a9bacbdcedfe0f\n", file);
    std::fclose(file);

    const std::vector<std::string> plain = {
        "--db", work + "/file.db", "--secret-key", work + "/file.key", "--station", "bench"};
    // Same station and commands as plain, with a database and key file of its own, so that --token
    // is the difference measured.
    const std::vector<std::string> token = {"--db",
                                            work + "/token.db",
                                            "--secret-key",
                                            work + "/token.key",
                                            "--station",
                                            "bench",
                                            "--token",
                                            "pkcs11:token=bench?module-path=/usr/lib/softhsm/"
                                            "libsofthsm2.so&pin-source=file:" +
                                                pin};
    // Two devices with one uuid: each pool meets the same chip, but has its own simulated flash to
    // write to.
    SimDevice plain_chip = make_chip("1d2c3b4a59687706");
    SimDevice token_chip = make_chip("1d2c3b4a59687706");
    // init has to precede import, which fills the pool it made. Both pools load the same key file.
    for (auto *options : {&plain, &token})
        for (const char *command : {"init", "import"}) {
            std::vector<std::string> args = {command};
            if (std::string(command) == "import")
                args.push_back(keys);
            if (station(plain_chip, *options, args) != 0) {
                std::fprintf(stderr, "token_bench: %s failed\n", command);
                return 2;
            }
        }

    std::printf("== provision: secret key file against the secret kept by a token (SoftHSM2), "
                "the same chip again, %d rounds alternately\n",
                ROUNDS);
    std::vector<double> file_ms, token_ms;
    // Runs 42 times: round 0 is dropped, leaving ROUNDS times for each pool.
    for (int round = 0; round <= ROUNDS; ++round) {
        double a = 0, b = 0;
        // Taking turns within a round spreads any drift in the machine's load over both pools.
        if (provision(plain_chip, plain, &a) != 0 || provision(token_chip, token, &b) != 0) {
            std::fprintf(stderr, "token_bench: a provision failed\n");
            return 2;
        }
        if (round == 0)
            continue; // the first binds the chip's key
        file_ms.push_back(a);
        token_ms.push_back(b);
    }
    // The difference keeps its sign: medians of 120.0 and 126.5 print +6.5. The goal is printed
    // for the reader and does not affect the exit status.
    std::printf("  medians: %.1f ms with the file, %.1f ms with the token: %+.1f ms a provision "
                "(goal: at most +10 ms)\n",
                median(file_ms), median(token_ms), median(token_ms) - median(file_ms));
    remove_device(plain_chip);
    remove_device(token_chip);
    std::system(("rm -rf " + work).c_str());
    return 0;
}
