// Waiting for the database's answer: within a time limit, and cut short when the station is told
// to stop at once.
#include "record/database/engines.h"

#include "monotonic.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace store_db {

// Every statement has a time limit: the server's own (statement_timeout), and, for a server that
// no longer answers at all (stopped, or a network that drops everything), the station's, a
// little longer. A stop signal of the station cuts the wait short too. Either way the
// connection is closed: what the server did of the statement is undone with it.
constexpr int ANSWER_LIMIT_MS = 130 * 1000;
constexpr int STOPPING_GRACE_MS = 2000;
int stop_fd = -1;

// Waits for the answer to the statement sent. Returns it (the first result; the rest are read
// and dropped), or nullptr with why in *error (and the connection closed).
PGresult *await_result(KeyStore *store, std::string *error) {
    long long deadline =
        monotonic_ms() + (store->answer_limit_s > 0
                              ? static_cast<long long>(store->answer_limit_s) * 1000
                              : ANSWER_LIMIT_MS);
    int stop = stop_fd;
    const char *late = store->answer_limit_s > 0 ? "the database did not answer within its limit"
                                                 : "the database did not answer within 130 s";
    while (PQisBusy(store->pg)) {
        pollfd ready[2] = {{.fd = PQsocket(store->pg), .events = POLLIN, .revents = 0},
                           {.fd = stop, .events = POLLIN, .revents = 0}};
        long long left = deadline - monotonic_ms();
        int polled = left > 0 ? poll(ready, 2, static_cast<int>(left)) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        // Once stopping, a server that answers still gets a moment (the device's failure is
        // journaled so); one that doesn't is given up.
        if (polled > 0 && ready[1].revents != 0) {
            stop = -1;
            deadline = std::min(deadline, monotonic_ms() + STOPPING_GRACE_MS);
            late = "stopped while waiting for the database";
        }
        const char *why = polled == 0 ? late : polled < 0 ? std::strerror(errno) : nullptr;
        if (why == nullptr && (ready[0].revents == 0 || PQconsumeInput(store->pg) == 1))
            continue;
        *error = why != nullptr ? why : db_error(store);
        // A connection the server closed (a restart, a primary lost) is left as libpq marked
        // it, to be opened again; one given up here is closed.
        if (why == nullptr && PQstatus(store->pg) == CONNECTION_BAD)
            return nullptr;
        PQfinish(store->pg);
        store->pg = nullptr;
        return nullptr;
    }
    PGresult *result = PQgetResult(store->pg);
    for (PGresult *more; (more = PQgetResult(store->pg)) != nullptr;)
        PQclear(more);
    return result;
}

bool pause_unless_stopped(int ms) {
    pollfd stop = {.fd = stop_fd, .events = POLLIN, .revents = 0};
    long long deadline = monotonic_ms() + ms;
    for (long long left = ms; left > 0; left = deadline - monotonic_ms()) {
        int polled = poll(&stop, 1, static_cast<int>(left));
        if (polled > 0)
            return false;
        if (polled < 0 && errno != EINTR)
            break;
    }
    return true;
}

} // namespace store_db

void store_set_stop_fd(int fd) {
    store_db::stop_fd = fd;
}
