/*
 * Forks and executes a program with its standard output and error on two pipes, then gathers what
 * it writes until it ends or a deadline passes. start_program returns a Running that holds the
 * pid, the read ends of the pipes and the text so far; the waiting functions move it forward
 * through pump, which appends output and sets a descriptor to -1 once its pipe has ended.
 * finish_program comes last, since it reaps the process and drains the pipes, after which the pid
 * is no longer valid. Waiting and reading go together because a child whose pipe is full blocks
 * until somebody reads.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef PRODUCT_BIN_DIR
#error "PRODUCT_BIN_DIR must name the directory of the binaries under test"
#endif
#ifndef DEVICE_EMULATOR
#define DEVICE_EMULATOR ""
#endif

std::string bin_dir() {
    return PRODUCT_BIN_DIR;
}
std::string lib_dir() {
    return PRODUCT_LIB_DIR;
}

// The monotonic clock doesn't jump when the system time is set, so deadlines computed from it
// hold. 2 s and 345678901 ns give 2345.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The emulator's words, '|'-separated at build time; empty for the PC build.
static std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    std::string all = DEVICE_EMULATOR;
    std::size_t start = 0;
    while (start < all.size()) {
        // "a|b" yields "a" at 0 to 1, then "b" from 2 to the end; start becomes 4, past the size
        // of 3, and the loop stops. A trailing '|' adds no empty word.
        std::size_t end = all.find('|', start);
        if (end == std::string::npos)
            end = all.size();
        words.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The emulator is a program of the PC, so the device's environment goes through its -E option;
// past a wrapper, natively, the wrapper sets it for the program alone (NAME=VALUE words before the
// program, as env(1) takes them); else the variables are set in the child itself (*set_in_child).
static std::vector<std::string> command_line(const Launch &launch, bool *set_in_child) {
    // The order matters: wrapper, emulator, settings, program, arguments. Each command takes the
    // words after its own as the command to run.
    std::vector<std::string> words = launch.wrapper;
    std::vector<std::string> emulator = emulator_words();
    words.insert(words.end(), emulator.begin(), emulator.end());
    if (!emulator.empty())
        for (const std::string &setting : launch.env) {
            words.push_back("-E");
            words.push_back(setting);
        }
    else if (!launch.wrapper.empty())
        words.insert(words.end(), launch.env.begin(), launch.env.end());
    *set_in_child = emulator.empty() && launch.wrapper.empty();
    words.push_back(launch.program);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    return words;
}

Running start_program(const Launch &launch, const std::vector<int> &keep_fds) {
    bool set_in_child = true;
    std::vector<std::string> words = command_line(launch, &set_in_child);
    // The pointers refer to the storage of words, so words must not change or go away before
    // execv.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the pipe's original descriptors out of the program; the copies that dup2
    // makes don't inherit the flag and stay open as its standard output and error.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        std::abort();

    Running proc;
    proc.pid = fork();
    if (proc.pid == 0) {
        // A test that stops early must not leave an agent serving for ever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        int in_fd = open(launch.stdin_path.c_str(), O_RDONLY);
        dup2(in_fd, STDIN_FILENO);
        // Besides the test's own descriptors this closes in_fd and the originals of the pipes. A
        // kept descriptor has its close-on-exec flag cleared, or execv would close it after all.
        for (int fd = 3; fd < 1024; ++fd) {
            bool keep = false;
            for (int kept : keep_fds)
                keep = keep || kept == fd;
            if (keep)
                fcntl(fd, F_SETFD, 0);
            else
                close(fd);
        }
        // putenv stores the pointer itself, not a copy; launch outlives the call, and execv copies
        // the strings into the new program.
        if (set_in_child)
            for (const std::string &setting : launch.env)
                putenv(const_cast<char *>(setting.c_str()));
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or be flushed twice; 127 is also the
        // shell's status for a command not found.
        _exit(127);
    }
    // While the parent held a write end, read could never report the end of the pipe and the
    // draining in finish_program would not stop.
    close(out_pipe[1]);
    close(err_pipe[1]);
    proc.out_fd = out_pipe[0];
    proc.err_fd = err_pipe[0];
    return proc;
}

// Reads whatever is ready on the two pipes within timeout_ms; false once both have ended.
static bool pump(Running &proc, int timeout_ms) {
    // poll ignores negative descriptors, so a pipe that has ended can stay in its place in the
    // array.
    pollfd fds[2] = {{proc.out_fd, POLLIN, 0}, {proc.err_fd, POLLIN, 0}};
    int open_count = 0;
    for (pollfd &p : fds)
        open_count += p.fd >= 0;
    if (open_count == 0)
        return false;
    // A timeout or an interrupted poll also returns true: the result says that a pipe was still
    // open, not that something was read.
    if (poll(fds, 2, timeout_ms) <= 0)
        return true;
    std::string *sinks[2] = {&proc.out, &proc.err};
    int *owners[2] = {&proc.out_fd, &proc.err_fd};
    for (int i = 0; i < 2; ++i) {
        // A hang-up sets revents too, even without POLLIN, so the read below gets to see the end
        // of the pipe.
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        char chunk[8192];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
            sinks[i]->append(chunk, static_cast<std::size_t>(n));
        } else {
            // End of file and a read error are treated alike. The -1 goes into the Running itself,
            // so later calls skip this pipe.
            close(fds[i].fd);
            *owners[i] = -1;
        }
    }
    return true;
}

void read_output(Running &proc, int timeout_ms) {
    // With both pipes ended there is nothing to poll, so the time is slept away; a caller that
    // loops on this doesn't spin.
    if (!pump(proc, timeout_ms))
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
}

// Reads output until text appears in what (standard output or error) or timeout_ms passes.
static bool wait_for(Running &proc, std::string Running::*what, const std::string &text,
                     int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    // The search covers the whole text gathered so far, so a match split over two reads is found,
    // and so is text that arrived before the call.
    while ((proc.*what).find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0 || !pump(proc, static_cast<int>(left)))
            return (proc.*what).find(text) != std::string::npos;
    }
    return true;
}

bool wait_for_output(Running &proc, const std::string &text, int timeout_ms) {
    return wait_for(proc, &Running::out, text, timeout_ms);
}

bool wait_for_error(Running &proc, const std::string &text, int timeout_ms) {
    return wait_for(proc, &Running::err, text, timeout_ms);
}

bool still_running_after(Running &proc, int delay_ms) {
    long long deadline = now_ms() + delay_ms;
    for (long long left = delay_ms; left > 0; left = deadline - now_ms())
        pump(proc, static_cast<int>(left));
    // WNOWAIT leaves an ended process to be reaped, so finish_program can still get its status.
    // With WNOHANG, si_pid stays 0 when nothing has ended.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(proc.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
}

Finished finish_program(Running &proc, int signal_number, int timeout_ms) {
    if (signal_number != 0)
        kill(proc.pid, signal_number);
    long long deadline = now_ms() + timeout_ms;
    int wstatus = 0;
    pid_t done = 0;
    while ((done = waitpid(proc.pid, &wstatus, WNOHANG)) == 0) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            // SIGKILL can't be caught, so the blocking waitpid gets its result; the status then
            // comes out as 128 + 9 = 137.
            kill(proc.pid, SIGKILL);
            waitpid(proc.pid, &wstatus, 0);
            break;
        }
        // Slices of at most 50 ms let the loop notice an exit soon even when the program prints
        // nothing. The short sleep is for a program that has closed both outputs but still runs.
        if (!pump(proc, static_cast<int>(left < 50 ? left : 50)))
            usleep(1000);
    }
    // The program has ended: whatever is left in the pipes is already there.
    while (pump(proc, 1000)) {
    }
    Finished result;
    // An exit with 3 gives 3, an end by SIGTERM (15) gives 143.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = proc.out;
    result.err = proc.err;
    return result;
}

Finished run_program(const Launch &launch, int timeout_ms) {
    Running proc = start_program(launch);
    return finish_program(proc, 0, timeout_ms);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" gives "a" and an empty line; "b" has no '\n' yet and is left out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}
