// Runs the real product binaries from a test: natively, or under the device emulator when the
// tree is the device build. Every wait has a deadline; a program that overstays is killed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct Launch {
    std::string program;                  // path of the binary under test
    std::vector<std::string> args;        // its arguments, without the program name
    std::vector<std::string> env;         // NAME=VALUE set for the program only (no commas)
    std::string stdin_path = "/dev/null"; // what its standard input reads
    // A command that runs the program (and the emulator) for it, such as one that gives it
    // namespaces of its own. It takes the variables of env as NAME=VALUE words before the program,
    // as env(1) does, and sets them for the program only.
    std::vector<std::string> wrapper = {};
};

struct Finished {
    int status = -1; // exit status, or 128 + signal number
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

struct Running {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out; // standard output read so far
    std::string err;
};

// Directory of the binaries under test, as built in this tree.
std::string bin_dir();
std::string lib_dir();

// Starts the program; fds in keep_fds stay open in it (all others the test holds are closed).
Running start_program(const Launch &launch, const std::vector<int> &keep_fds = {});

// Reads whatever output arrives within timeout_ms.
void read_output(Running &proc, int timeout_ms);

// Reads output until text appears on standard output or timeout_ms passes; true when it did.
bool wait_for_output(Running &proc, const std::string &text, int timeout_ms);
// The same for standard error.
bool wait_for_error(Running &proc, const std::string &text, int timeout_ms);

// True when the process has not ended after it was given delay_ms to do so.
bool still_running_after(Running &proc, int delay_ms);

// Ends the process (signal 0 means wait for it to end by itself), reads what is left of its
// output and returns it all. Kills it if it has not ended within timeout_ms.
Finished finish_program(Running &proc, int signal_number, int timeout_ms);

// Starts, waits for the end (at most timeout_ms) and returns the outcome.
Finished run_program(const Launch &launch, int timeout_ms = 20000);

// The whole lines of a program's output, without their '\n' (a last line without one is left
// out: it is not written yet).
std::vector<std::string> lines_of(const std::string &text);

// Milliseconds of a monotonic clock.
long long now_ms();
