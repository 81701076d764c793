// Long work (an import of a million keys, an export of the record) tells how far it is on
// standard error: on a terminal, one line updated in place (what is done, of how much, at what
// rate, and the time left); elsewhere nothing, unless asked (--progress), and then a line every
// few seconds, for a log. Standard output stays what the command prints.
#pragma once

struct Progress {
    const char *doing = nullptr; // "importing"
    const char *unit = nullptr;  // "keys"
    long long total = 0;         // of what done counts (0: not known)
    bool terminal = false;       // one line, written over in place
    bool logged = false;         // a line now and then
    long long started_ms = 0;
    long long shown_ms = 0;
    bool shown = false;
};

// Starts: shown on a terminal, or (asked) as lines for a log; otherwise never.
void progress_start(Progress *progress, const char *doing, const char *unit, long long total,
                    bool asked);
// count units are done; done of total (what total counts: the units, or the bytes read).
void progress_show(Progress *progress, long long count, long long done);
// The work is over (count units): the terminal's line ends, a log gets the last one.
void progress_end(Progress *progress, long long count);
