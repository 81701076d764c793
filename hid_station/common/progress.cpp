#include "common/progress.h"

#include "messages.h"
#include "monotonic.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// A terminal's line is written over at most four times a second; a log gets a line every five
// seconds.
constexpr long long TERMINAL_EVERY_MS = 250;
constexpr long long LOG_EVERY_MS = 5000;

// "hid_station: importing: 420000 keys, 42%, 84000 keys/s, 7 s left" (what is not known is left
// out), as the program's other messages on standard error begin.
void write_line(const Progress *progress, long long count, long long done, long long now) {
    long long elapsed = now - progress->started_ms;
    std::string line = std::string(program_name) + ": " + progress->doing + ": " +
                       std::to_string(count) + " " + progress->unit;
    if (progress->total > 0 && done <= progress->total)
        line += ", " + std::to_string(done * 100 / progress->total) + "%";
    if (elapsed >= 1000)
        line += ", " + std::to_string(count * 1000 / elapsed) + " " + progress->unit + "/s";
    if (progress->total > 0 && done > 0 && done < progress->total && elapsed >= 1000)
        line += ", " + std::to_string((progress->total - done) * elapsed / done / 1000) + " s left";
    if (progress->terminal)
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace

void progress_start(Progress *progress, const char *doing, const char *unit, long long total,
                    bool asked) {
    *progress = Progress{};
    progress->doing = doing;
    progress->unit = unit;
    progress->total = total;
    progress->terminal = isatty(STDERR_FILENO) == 1;
    progress->logged = !progress->terminal && asked;
    progress->started_ms = progress->shown_ms = monotonic_ms();
}

void progress_show(Progress *progress, long long count, long long done) {
    if (!progress->terminal && !progress->logged)
        return;
    long long now = monotonic_ms();
    if (now - progress->shown_ms < (progress->terminal ? TERMINAL_EVERY_MS : LOG_EVERY_MS))
        return;
    write_line(progress, count, done, now);
    progress->shown_ms = now;
    progress->shown = true;
}

void progress_end(Progress *progress, long long count) {
    // A log is told the end of any work; a terminal's line, once there is one, is finished.
    if (!progress->logged && !progress->shown)
        return;
    write_line(progress, count, progress->total, monotonic_ms());
    if (progress->terminal)
        std::fputc('\n', stderr);
    progress->shown = false;
}
