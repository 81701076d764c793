// alternate RUNS -- COMMAND... -- COMMAND...: times whole processes of two commands, run
// alternately (A B, then B A, ...) so that both meet the same machine conditions. Prints each
// command's median, mean and fastest wall time, and how many times faster the first is.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <vector>

extern char **environ;

static double run_once(std::vector<char *> &argv) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        std::exit(2);
    int status = 0;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "alternate: %s failed\n", argv[0]);
        std::exit(2);
    }
    return (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
}

int main(int argc, char **argv) {
    if (argc < 5 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: alternate RUNS -- COMMAND... -- COMMAND...\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    std::vector<char *> commands[2];
    int which = 0;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && which == 0)
            which = 1;
        else
            commands[which].push_back(argv[i]);
    }
    for (auto &command : commands)
        command.push_back(nullptr);

    std::vector<double> times[2];
    for (int i = 0; i < 3; ++i) // warm the caches for both
        run_once(commands[0]), run_once(commands[1]);
    for (int i = 0; i < runs; ++i) {
        int first = i % 2;
        times[first].push_back(run_once(commands[first]));
        times[1 - first].push_back(run_once(commands[1 - first]));
    }
    double median[2];
    for (int c = 0; c < 2; ++c) {
        std::vector<double> &t = times[c];
        std::sort(t.begin(), t.end());
        median[c] = t[t.size() / 2];
        double mean = 0;
        for (double v : t)
            mean += v;
        mean /= static_cast<double>(t.size());
        std::printf("  %-40s median %7.2f ms  mean %7.2f ms  fastest %7.2f ms  (%d runs)\n",
                    commands[c][0], median[c], mean, t.front(), runs);
    }
    std::printf("  %s is %.1fx faster (ratio of medians)\n", commands[0][0], median[1] / median[0]);
    return 0;
}
