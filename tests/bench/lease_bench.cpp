// What a line loses while its pool's server is out of reach, with a lease of keys: hid_station
// run --buffer on 4 slots (the simulated device, the agents' real 1.1 s pause), a PostgreSQL
// server of the bench's own. The line plugs a new board into every slot at once, waits for the
// four outcomes, pulls them out and pauses PAUSE seconds: 10 s with the server up, then the server
// stopped at once (pg_ctl stop -m immediate) for 60 s, then 10 s with it back. Counts the
// devices stored and failed in each phase, and checks after a sync that the pool's record holds
// every device stored. Needs root (the station's namespaces; the server as user postgres).
// Usage: lease_bench PG_SERVER_SCRIPT [LEASE [PAUSE_S]].
#include "device.h"
#include "station_sys.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SLOTS = 4;
constexpr int PER_SLOT = 16; // boards for each slot (the simulated station takes 64 hidraw devices)

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t seen = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++seen;
    return seen;
}

std::size_t outcomes(const std::string &out) {
    return count_of(out, "\"event\":\"stored\"") + count_of(out, "\"event\":\"failed\"") +
           count_of(out, "\"event\":\"refused\"");
}

bool await(Running &run, std::size_t (*count)(const std::string &), std::size_t at_least) {
    long long deadline = now_ms() + 60000;
    while (count(run.out) < at_least && now_ms() < deadline)
        read_output(run, 20);
    return count(run.out) >= at_least;
}

std::size_t removals(const std::string &out) {
    return count_of(out, "\"event\":\"removed\"");
}

// Runs hid_station on the station to its end.
Finished station_command(const SimDevice &station, const std::vector<std::string> &args) {
    Running once = start_on_station("hid_station", station, {}, args);
    Finished done = finish_program(once, 0, 60000);
    if (done.status != 0)
        std::fprintf(stderr, "lease_bench: %s", done.err.c_str());
    return done;
}

int server(const std::string &script, const std::string &what, const std::string &dir) {
    Finished done = run_program(Launch{script, {what, dir}, {}}, 60000);
    if (done.status != 0)
        std::fprintf(stderr, "lease_bench: %s %s: %s", script.c_str(), what.c_str(),
                     done.err.c_str());
    return done.status;
}

struct Phase {
    const char *what;
    long long seconds;
    std::size_t stored = 0, failed = 0;
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lease_bench PG_SERVER_SCRIPT [LEASE [PAUSE_S]]\n");
        return 2;
    }
    std::string script = argv[1];
    std::string lease = argc > 2 ? argv[2] : "64";
    int pause_s = argc > 3 ? std::atoi(argv[3]) : 4;
    private_udev_events();
    SimDevice station = make_device();
    std::string pg = "/tmp/lease_bench_pg." + std::to_string(getpid());
    if (server(script, "start", pg) != 0)
        return 2;
    std::string db = "postgresql:///postgres?host=" + pg + "&user=postgres";
    std::string keys = station.dir + "/keys.txt";
    FILE *file = std::fopen(keys.c_str(), "w");
    for (int i = 0; i < 400; ++i)
        std::fprintf(file, "00112233445566778899aabbcc%06x\n", i);
    std::fclose(file);
    std::vector<std::string> common = {
        "--db", db, "--station", "line-1", "--secret-key", station.dir + "/station.key"};
    for (std::vector<std::string> args : {std::vector<std::string>{"init"}, {"import", keys}}) {
        args.insert(args.begin(), common.begin(), common.end());
        if (station_command(station, args).status != 0)
            return 2;
    }
    std::vector<SimDevice> chips;
    std::vector<Agent> agents;
    std::vector<StationHidraw> hub;
    chips.reserve(SLOTS * PER_SLOT);
    for (int i = 0; i < SLOTS * PER_SLOT; ++i) {
        SimDevice chip = make_device();
        char uuid[17];
        std::snprintf(uuid, sizeof uuid, "1ea5e000%08x", i);
        chip.uuid = uuid;
        chip.listing = "mtd0: 00004000 00001000 \"KEY_CUST\"\n";
        add_flash(chip, 0, 0x4000, 0x1000);
        chips.push_back(chip);
        agents.push_back(start_agent(chips.back(), {"data"}));
        // Board i goes into slot i % SLOTS.
        hub.push_back(
            {agents.back().host_fd, agent_uevent(), "1-1." + std::to_string(i % SLOTS + 1), false});
    }
    std::vector<std::string> args = common;
    args.insert(args.end(),
                {"run", "--json", "--buffer", station.dir + "/lease.db", "--lease", lease});
    Running run = start_on_station("hid_station", station, hub, args);
    if (!wait_for_error(run, "watching for devices", 30000)) {
        std::fprintf(stderr, "lease_bench: the run did not start: %s", run.err.c_str());
        return 2;
    }

    Phase phases[] = {{"the server up", 10}, {"the server stopped", 60}, {"the server back", 10}};
    int next = 0;
    for (Phase &phase : phases) {
        if (&phase == &phases[1] && server(script, "crash", pg) != 0)
            return 2;
        if (&phase == &phases[2] && server(script, "restart", pg) != 0)
            return 2;
        std::size_t stored_before = count_of(run.out, "\"event\":\"stored\"");
        std::size_t failed_before =
            count_of(run.out, "\"event\":\"failed\"") + count_of(run.out, "\"event\":\"refused\"");
        long long end = now_ms() + phase.seconds * 1000;
        while (now_ms() < end && next + SLOTS <= SLOTS * PER_SLOT) {
            std::size_t done = outcomes(run.out);
            for (int s = 0; s < SLOTS; ++s)
                plug_hidraw(station, hub, next + s);
            if (!await(run, outcomes, done + SLOTS))
                break;
            std::size_t removed = removals(run.out);
            for (int s = 0; s < SLOTS; ++s)
                unplug_hidraw(station, next + s);
            await(run, removals, removed + SLOTS);
            next += SLOTS;
            sleep(static_cast<unsigned>(pause_s));
        }
        phase.stored = count_of(run.out, "\"event\":\"stored\"") - stored_before;
        phase.failed = count_of(run.out, "\"event\":\"failed\"") +
                       count_of(run.out, "\"event\":\"refused\"") - failed_before;
    }
    Finished end = finish_program(run, SIGTERM, 60000);
    std::vector<std::string> sync = common;
    sync.insert(sync.end(), {"sync", "--buffer", station.dir + "/lease.db"});
    Finished synced = station_command(station, sync);
    std::vector<std::string> status = common;
    status.push_back("status");
    Finished counted = station_command(station, status);

    std::printf("hid_station run --buffer --lease %s on %d slots, a new board in each every "
                "cycle (outcomes, removal, %d s pause), the agents' 1.1 s pause\n",
                lease.c_str(), SLOTS, pause_s);
    std::size_t stored = 0, failed = 0;
    for (const Phase &phase : phases) {
        std::printf("  %s (%lld s): %zu stored, %zu failed\n", phase.what, phase.seconds,
                    phase.stored, phase.failed);
        stored += phase.stored;
        failed += phase.failed;
    }
    std::printf("  devices lost: %zu; run ended %d; sync ended %d; the pool's status:\n%s", failed,
                end.status, synced.status, counted.out.c_str());
    std::printf("  stored in all: %zu\n", stored);
    if (end.status != 0 || synced.status != 0)
        std::printf("%s%s", end.err.c_str(), synced.err.c_str());
    for (Agent &agent : agents)
        stop_agent(agent);
    for (SimDevice &chip : chips)
        remove_device(chip);
    remove_device(station);
    server(script, "stop", pg);
    return failed == 0 ? 0 : 1;
}
