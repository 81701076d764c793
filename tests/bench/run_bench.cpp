// What hid_station run costs, on the simulated device with the agents' real 1.1 s pause after
// each reply (PC build): N devices plugged at once against one alone, from the plug (udev's
// events sent) to the last "stored" event; and the station's own work per device, the time of
// one device through the station less the same two requests sent straight to its agent. All
// measured side by side: each round runs every case once, in a changing order. Needs root (the
// station's namespaces). Usage: run_bench [ROUNDS [DB]] (DB: a postgresql:// URL; else SQLite).
#include "device.h"
#include "station_sys.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

constexpr int DEVICES = 8;
constexpr std::uint32_t BLOCK = 0x1000;
const std::string KEY_HEX = "00112233445566778899aabbccddeeff"; // 16 bytes, as a line's keys

std::string chip_id(int n) {
    return "c41f00000000000" + std::to_string(n);
}

SimDevice bench_chip(int n) {
    SimDevice chip = make_device();
    chip.uuid = chip_id(n);
    chip.listing = "mtd0: 00004000 00001000 \"KEY_CUST\"\n";
    add_flash(chip, 0, 4 * BLOCK, BLOCK);
    return chip;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t seen = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++seen;
    return seen;
}

// Reads the station's output until it holds count lines with part. False after a minute.
bool await_lines(Running &run, const std::string &part, std::size_t count) {
    long long deadline = now_ms() + 60000;
    while (count_of(run.out, part) < count && now_ms() < deadline)
        read_output(run, 20);
    return count_of(run.out, part) >= count;
}

// The station process's processor time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t end = text.rfind(')');
    std::vector<std::string> fields;
    std::size_t at = end + 2;
    for (std::size_t space; (space = text.find(' ', at)) != std::string::npos; at = space + 1)
        fields.push_back(text.substr(at, space - at));
    // After the name: state is field 3, utime 14, stime 15.
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Bench {
    SimDevice station;
    std::vector<SimDevice> chips;
    std::vector<Agent> agents;
    std::vector<StationHidraw> hub;
    Running run;
    std::size_t stored = 0, removed = 0;
    double cpu = 0; // of the station, over the station rounds
    int provisioned = 0;
};

// Plugs devices 0..n-1 in at once; the seconds until the last is stored. Then pulls them out.
double through_station(Bench &bench, int n) {
    double before = cpu_seconds(bench.run.pid);
    long long start = now_ms();
    for (int i = 0; i < n; ++i)
        if (!plug_hidraw(bench.station, bench.hub, i))
            std::abort();
    if (!await_lines(bench.run, "\"event\":\"stored\"", bench.stored += n)) {
        std::fprintf(stderr, "run_bench: no store:\n%s%s", bench.run.out.c_str(),
                     bench.run.err.c_str());
        std::exit(2);
    }
    double seconds = static_cast<double>(now_ms() - start) / 1000;
    for (int i = 0; i < n; ++i)
        unplug_hidraw(bench.station, i);
    await_lines(bench.run, "\"event\":\"removed\"", bench.removed += n);
    bench.cpu += cpu_seconds(bench.run.pid) - before;
    bench.provisioned += n;
    return seconds;
}

// The chip id's request and the store of a 16-byte key, sent by the bench itself straight to
// device 0's agent: what the agent takes, without the station.
double straight_to_agent(Bench &bench) {
    long long start = now_ms();
    std::string key;
    for (std::size_t i = 0; i < KEY_HEX.size(); i += 2)
        key.push_back(static_cast<char>(std::stoi(KEY_HEX.substr(i, 2), nullptr, 16)));
    for (const std::string &request : {"\xb0\x00\x00"s, key_request(key)}) {
        std::string report = request;
        report.resize(513, '\0');
        if (!send_request(bench.agents[0], report) || !receive_reply(bench.agents[0], 60000))
            std::abort();
    }
    return static_cast<double>(now_ms() - start) / 1000;
}

void start_station(Bench &bench, const std::string &db) {
    bench.station = make_device();
    bool sqlite = db.empty();
    std::string where = sqlite ? bench.station.dir + "/station.db" : db;
    std::string keys = bench.station.dir + "/keys.txt";
    FILE *file = std::fopen(keys.c_str(), "w");
    for (int i = 0; i < DEVICES; ++i)
        std::fprintf(file, "%s%02x\n", KEY_HEX.substr(0, 30).c_str(), i);
    std::fclose(file);
    for (std::vector<std::string> args : {std::vector<std::string>{"init"}, {"import", keys}}) {
        args.insert(args.begin(), {"--db", where});
        Running once = start_on_station("hid_station", bench.station, {}, args);
        if (finish_program(once, 0, 30000).status != 0)
            std::exit(2);
    }
    for (int i = 0; i < DEVICES; ++i) {
        bench.chips.push_back(bench_chip(i));
        bench.agents.push_back(start_agent(bench.chips.back(), {"data"}));
        bench.hub.push_back(
            {bench.agents.back().host_fd, agent_uevent(), "1-1." + std::to_string(i + 1), false});
    }
    bench.run = start_on_station("hid_station", bench.station, bench.hub,
                                 {"--db", where, "--station", "bench", "run", "--json"});
    if (!wait_for_error(bench.run, "watching for devices", 30000))
        std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::string db = argc > 2 ? argv[2] : "";
    private_udev_events();
    Bench bench;
    start_station(bench, db);
    const std::vector<int> cases = {0, 1, 2, 4, 8}; // 0: straight to the agent
    std::vector<std::vector<double>> times(cases.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < cases.size(); ++k) {
            std::size_t c = (k + static_cast<std::size_t>(round)) % cases.size();
            // Each case starts once the agents' pause after their last reply is over.
            usleep(1200 * 1000);
            times[c].push_back(cases[c] == 0 ? straight_to_agent(bench)
                                             : through_station(bench, cases[c]));
        }
    Finished end = finish_program(bench.run, SIGTERM, 60000);
    for (Agent &agent : bench.agents)
        stop_agent(agent);

    std::printf("hid_station run on the simulated device (PC build, %s, the agents' 1.1 s pause), "
                "medians of %d rounds, every case once a round\n",
                db.empty() ? "SQLite" : "PostgreSQL", rounds);
    double agent = median(times[0]);
    double one = median(times[1]);
    std::printf("  straight to one agent (id, then a 16-byte key): %.3f s\n", agent);
    for (std::size_t c = 1; c < cases.size(); ++c)
        std::printf("  %d device%s plugged at once, to the last stored: %.3f s (%.3fx one alone)\n",
                    cases[c], cases[c] == 1 ? "" : "s", median(times[c]), median(times[c]) / one);
    std::printf("  the station's own work per device: %.1f ms (%.1f%% of the 1.1 s pause); "
                "processor time per device %.1f ms\n",
                (one - agent) * 1000, (one - agent) / 1.1 * 100,
                bench.cpu / bench.provisioned * 1000);
    std::printf("  station ended with status %d: %s", end.status,
                end.out.substr(end.out.rfind('{')).c_str());
    for (SimDevice &chip : bench.chips)
        remove_device(chip);
    remove_device(bench.station);
    return end.status;
}
