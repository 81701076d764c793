// A stand-in for hid_agent under its start-up script. As the agent does, it opens the gadget
// device first, says that it started on the console (which the script sends to the log) and
// serves until a signal ends it.
//
// Its start is set from the environment, which the script passes on:
//   STAND_IN_ENDS_AFTER_MS=N    it ends (status 255) after N ms without ever opening the device,
//                               as an agent whose device or library fails it late
//   STAND_IN_SERVES_AFTER_MS=N  it opens the device and serves only after N ms, as an agent slow
//                               to start on a busy device
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// N ms from the environment variable name; 0 when it is not set.
static int millis_from(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : 0;
}

int main(int argc, char **argv) {
    if (std::getenv("STAND_IN_ENDS_AFTER_MS") != nullptr) {
        usleep(millis_from("STAND_IN_ENDS_AFTER_MS") * 1000);
        std::puts("stand-in agent: no device");
        return -1;
    }
    usleep(millis_from("STAND_IN_SERVES_AFTER_MS") * 1000);
    if (open("/dev/hidg0", O_RDWR) < 0) {
        std::puts("stand-in agent: no /dev/hidg0");
        return -1;
    }
    std::printf("stand-in agent %d %s\n", static_cast<int>(getpid()), argc > 1 ? argv[1] : "");
    std::fflush(stdout);
    for (;;)
        pause();
}
