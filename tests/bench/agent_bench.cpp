// What hid_agent costs per request on the simulated device (PC build): instructions per 0xB0
// and per 0xB1 request (callgrind, counting inside the request handling only), heap allocations
// after start-up (memcheck), and peak resident memory. The device is told to skip the agent's
// pause after each reply, which only makes the run shorter: the pause costs no instructions.
#include "device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace std::string_literals;

namespace {

constexpr std::uint32_t BLOCK = 0x10000;
constexpr int REQUESTS = 20;

SimDevice bench_device() {
    SimDevice device = make_device();
    device.uuid = "1d2c3b4a59687706";
    device.listing = "dev:    size   erasesize  name\n"
                     "mtd0: 00040000 00010000 \"boot\"\n"
                     "mtd2: 00040000 00010000 \"KEY_CUST\"\n";
    // Four blocks of 0x10000 make 0x40000, the size the listing above gives each partition; a
    // change to BLOCK needs the listing's sizes changed with it.
    add_flash(device, 0, 4 * BLOCK, BLOCK, 0);
    add_flash(device, 2, 4 * BLOCK, BLOCK);
    device.config.push_back("skip_sleep");
    return device;
}

// The s suffix keeps the two zero bytes, so the request is 3 bytes long; built from a plain
// literal, the string would end after 0xb0.
const std::string UUID_REQUEST = "\xb0\x00\x00"s;
const std::string KEY_REQUEST = key_request(std::string(32, '\x42'));

// Sends each request and waits for its reply; false when one did not come.
bool exchange_all(Agent &agent, const std::vector<std::string> &requests) {
    // One request is outstanding at a time: the next goes out only after the reply to the last,
    // and the first failure ends the exchange.
    for (const std::string &request : requests)
        if (!send_request(agent, request) || !receive_reply(agent, 60000))
            return false;
    return true;
}

std::string run_command(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    pclose(pipe);
    return text;
}

// Instructions of callgrind's collected part, and the part of it spent in the simulated
// device's entry points (on the device, that work is the kernel's).
struct Instructions {
    double total = 0;
    double simulator = 0;
};

// Runs the agent under callgrind, sends it the same request count times and returns the mean cost
// of one, taking the total from the profile file and the simulator's share from
// callgrind_annotate.
Instructions count_instructions(const std::string &request, int count) {
    SimDevice device = bench_device();
    std::string out = device.dir + "/callgrind.out";
    // With toggle-collect, counting starts switched off and flips on entry to and exit from a
    // function matching handle_hid_request*, which keeps start-up and waiting out of the figures.
    Agent agent =
        start_agent(device, {"data"},
                    {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                     "--toggle-collect=handle_hid_request*"});
    bool ok =
        exchange_all(agent, std::vector<std::string>(static_cast<std::size_t>(count), request));
    // Callgrind writes its profile when the process ends, so the agent must be stopped before the
    // file is read.
    stop_agent(agent);
    Instructions ins;
    std::ifstream file(out);
    // When the exchange failed, ok skips the file and total stays 0.
    for (std::string line; ok && std::getline(file, line);)
        if (line.rfind("summary: ", 0) == 0)
            ins.total = std::stod(line.substr(9));
    // Inclusive costs charge an entry point with the helpers it calls, so matching the entry
    // points by name is enough; threshold=100 keeps cheap functions from being left out of the
    // list.
    std::istringstream annotated(
        run_command("callgrind_annotate --inclusive=yes --threshold=100 " + out + " 2>/dev/null"));
    // Lines read "  1,362,620 (71.59%)  ???:ioctl [/path/libdevice_sim.so]".
    for (std::string line; std::getline(annotated, line);) {
        std::size_t colon = line.find(':');
        std::size_t object = line.find(" [");
        if (colon == std::string::npos || object == std::string::npos ||
            line.find("libdevice_sim.so]", object) == std::string::npos)
            continue;
        std::string function = line.substr(colon + 1, object - colon - 1);
        for (const char *entry : {"open", "open64", "read", "write", "ioctl", "lseek", "lseek64",
                                  "close", "fopen", "fopen64", "usleep"})
            if (function == entry) {
                std::string number = line.substr(0, line.find('('));
                // Turns "  1,362,620 " into "1362620"; std::stod would otherwise stop at the first
                // comma and return 1.
                number.erase(std::remove_if(number.begin(), number.end(),
                                            [](char c) { return c == ',' || c == ' '; }),
                             number.end());
                ins.simulator += std::stod(number);
            }
    }
    remove_device(device);
    ins.total /= count;
    ins.simulator /= count;
    return ins;
}

// Heap blocks allocated over the whole run, as memcheck counts them.
long heap_allocations(int requests_of_each) {
    SimDevice device = bench_device();
    Agent agent = start_agent(device, {"data"}, {"/usr/bin/valgrind", "--tool=memcheck"});
    std::vector<std::string> requests;
    for (int i = 0; i < requests_of_each; ++i) {
        requests.push_back(UUID_REQUEST);
        requests.push_back(KEY_REQUEST);
    }
    // Each pair is one 0xB0 and one 0xB1 request, so requests_of_each = 1 sends 2 requests.
    // Memcheck prints its heap total at exit, hence the search in the error output that stop_agent
    // hands back.
    bool ok = exchange_all(agent, requests);
    Finished run = stop_agent(agent);
    remove_device(device);
    std::size_t at = run.err.find("total heap usage: ");
    if (!ok || at == std::string::npos)
        return -1;
    return std::stol(run.err.substr(at + 18));
}

long peak_resident_kib() {
    SimDevice device = bench_device();
    // Started without valgrind, whose own memory would otherwise be counted in the peak.
    Agent agent = start_agent(device, {"data"});
    std::vector<std::string> requests;
    for (int i = 0; i < REQUESTS; ++i) {
        requests.push_back(UUID_REQUEST);
        requests.push_back(KEY_REQUEST);
    }
    long peak = -1;
    if (exchange_all(agent, requests)) {
        // VmHWM is the kernel's high-water mark of resident memory, in kB. It has to be read
        // before stop_agent, while the process still has its entry in /proc. If the exchange
        // fails, peak stays -1.
        std::ifstream status("/proc/" + std::to_string(agent.proc.pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                peak = std::stol(line.substr(6));
    }
    stop_agent(agent);
    remove_device(device);
    return peak;
}

} // namespace

int main() {
    std::printf("hid_agent per request (PC build, simulated device; the reply pause is skipped "
                "by the simulator, which costs no instructions)\n");
    for (auto [name, request] : {std::pair{"0xB0 read UUID", UUID_REQUEST},
                                 std::pair{"0xB1 store a 32-byte key", KEY_REQUEST}}) {
        Instructions ins = count_instructions(request, REQUESTS);
        // The simulator's instructions are part of the total, so the agent's own share is the
        // difference.
        std::printf(
            "  instructions per %-24s %9.0f (agent %.0f, simulated flash and gadget %.0f)\n", name,
            ins.total, ins.total - ins.simulator, ins.simulator);
    }
    // Two runs that differ only in length cancel out the start-up allocations: 2 requests against
    // 2 * 21 = 42 leaves 40 requests, the 2 * REQUESTS that the difference is divided by. A run
    // that failed gives -1, and the rate is then printed as -1.00.
    long once = heap_allocations(1);
    long many = heap_allocations(1 + REQUESTS);
    std::printf("  heap allocations: %ld with 2 requests, %ld with %d; per request after start-up: "
                "%.2f\n",
                once, many, 2 * (1 + REQUESTS),
                once < 0 || many < 0 ? -1.0 : static_cast<double>(many - once) / (2 * REQUESTS));
    std::printf("  peak resident memory after %d requests: %ld KiB (simulator included)\n",
                2 * REQUESTS, peak_resident_kib());
    return 0;
}
