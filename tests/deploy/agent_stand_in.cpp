// A stand-in for hid_agent under its start-up script: it says that it started, on the console
// that the script sends to the log, and serves until a signal ends it, as the agent does.
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    std::printf("stand-in agent %d %s\n", static_cast<int>(getpid()), argc > 1 ? argv[1] : "");
    std::fflush(stdout);
    for (;;)
        pause();
}
