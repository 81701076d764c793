// sim_device: provisions one simulated device by hand, as a line engineer tries the station
// before any board is there. The device is a chip of the id given, its agent serving
// (hid_agent data) on the simulated device; hid_station provision runs on it with the options
// given (--db, --station, --secret-key, ...), in the station's own namespaces as the tests run it,
// and says what it says. Exit status: hid_station's. Runs as root.
//   sim_device CHIP_ID [HID_STATION_OPTION...]
#include "device.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 2 ||
        std::string(argv[1]).find_first_not_of("0123456789abcdef") != std::string::npos ||
        std::string(argv[1]).size() != 16) {
        std::fprintf(stderr, "usage: sim_device CHIP_ID [HID_STATION_OPTION...]\n"
                             "  CHIP_ID: 16 hexadecimal digits (lower case), the device's chip\n"
                             "  then hid_station's options for provision (--db, --station, ...)\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "sim_device: runs as root (the station runs in namespaces of its "
                             "own, as in the tests)\n");
        return 2;
    }
    SimDevice station = make_device();
    SimDevice chip = make_chip_device(argv[1]);
    Agent agent = start_agent(chip, {"data"});
    std::vector<std::string> args(argv + 2, argv + argc);
    args.push_back("provision");
    Running run = start_on_station("hid_station", station, {{agent.host_fd, agent_uevent()}}, args);
    Finished done = finish_program(run, 0, 120000);
    Finished console = stop_agent(agent);
    std::fputs(done.out.c_str(), stdout);
    std::fputs(done.err.c_str(), stderr);
    if (done.status != 0) // what the device saw, to tell why
        std::fprintf(stderr, "sim_device: the agent's console:\n%s", console.out.c_str());
    remove_device(chip);
    remove_device(station);
    return done.status;
}
