// The station's hid_host on the other end of the agent's USB HID gadget, both on the simulated
// device: lists the device, reads the chip id, stores a key (the first erase block of the key
// partition reads back wrong, so the record lands in the second), then runs "hid_agent
// readkey". Shows both sides as it goes.
#include "device.h"

#include <cstdio>
#include <string>

using namespace std::string_literals;

namespace {

// The agent's console as a person reads it: line ends without "\r", other bytes escaped, long
// runs of one byte shortened.
std::string readable(const std::string &text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t run = text.find_first_not_of(text[i], i) - i;
        if (run > text.size() - i)
            run = text.size() - i;
        char escaped[48];
        if (run >= 8) {
            std::snprintf(escaped, sizeof escaped, "[%zu bytes of 0x%02x]", run, c);
            shown += escaped;
            i += run;
            continue;
        }
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
            shown.push_back(static_cast<char>(c));
        } else if (c != '\r') {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
        ++i;
    }
    return shown;
}

std::size_t shown_so_far = 0;

void show_agent_console(const std::string &console) {
    std::string fresh = readable(console.substr(shown_so_far));
    shown_so_far = console.size();
    std::size_t start = 0;
    for (std::size_t end; (end = fresh.find('\n', start)) != std::string::npos; start = end + 1)
        std::printf("  agent | %s\n", fresh.substr(start, end - start).c_str());
}

std::string hex(const std::string &bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x ", static_cast<unsigned char>(bytes[i]));
        text += byte;
    }
    return text;
}

// Runs hid_host with args on the station whose hidraw0 is the agent's gadget, and shows what
// it and the agent printed meanwhile. Returns its exit status.
int host(const SimDevice &device, Agent &agent, const std::vector<std::string> &args) {
    std::string command = "hid_host";
    for (const std::string &arg : args)
        command += " " + arg.substr(arg.rfind('/') + 1);
    std::printf("  host  $ %s\n", command.c_str());
    Running station = start_host(device, {{agent.host_fd, agent_uevent()}}, args);
    // The agent's console is read meanwhile, so that it never waits on a full pipe.
    while (still_running_after(station, 50))
        read_output(agent.proc, 50);
    Finished result = finish_program(station, 0, 1000);
    read_output(agent.proc, 100);
    show_agent_console(agent.proc.out);
    std::string printed = result.out + result.err;
    std::size_t start = 0;
    for (std::size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1)
        std::printf("  host  | %s\n", printed.substr(start, end - start).c_str());
    std::printf("  host  | (exit status %d)\n", result.status);
    return result.status;
}

} // namespace

int main() {
    constexpr std::uint32_t BLOCK = 0x10000;
    SimDevice device = make_device();
    device.uuid = "1d2c3b4a59687706";
    device.listing = "dev:    size   erasesize  name\n"
                     "mtd0: 00040000 00010000 \"boot\"\n"
                     "mtd1: 00020000 00010000 \"env\"\n"
                     "mtd2: 00040000 00010000 \"KEY_CUST\"\n";
    add_flash(device, 0, 4 * BLOCK, BLOCK, 0x00);
    add_flash(device, 1, 2 * BLOCK, BLOCK, 0x00);
    add_flash(device, 2, 4 * BLOCK, BLOCK);
    device.config.push_back("fault readback 2 0"); // a weak first block

    std::printf("== hid_agent data, on the simulated device\n");
    Agent agent = start_agent(device, {"data"});
    show_agent_console(agent.proc.out);

    host(device, agent, {"list"});
    host(device, agent, {"uuid"});
    std::string key_file = device.dir + "/key.bin";
    FILE *file = std::fopen(key_file.c_str(), "wb");
    std::fputs("factory-key-0001", file);
    std::fclose(file);
    int stored = host(device, agent, {"store-key", key_file});
    stop_agent(agent);

    std::string flash = flash_image(device, 2);
    std::printf("== the key partition (mtd2) now\n");
    std::printf("  block 0: %s...  (reads back wrong: skipped)\n", hex(flash, 20).c_str());
    std::printf("  block 1: %s...\n", hex(flash.substr(BLOCK), 20).c_str());

    std::printf("== hid_agent readkey\n");
    shown_so_far = 0;
    Finished dump = run_agent(device, {"readkey"});
    show_agent_console(dump.out);
    std::printf("  (exit status %d; readkey prints from the partition's start, here the weak "
                "block 0 as it reads back)\n",
                dump.status);

    remove_device(device);
    return stored;
}
