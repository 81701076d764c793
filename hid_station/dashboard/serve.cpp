// The dashboard's server. libmicrohttpd answers on a few threads of its own; none of them ever
// waits for the database. One reader thread owns the database connection: it reads the line's
// status (and the metrics' totals, while they are asked for) when a request finds the last look
// older than a second, so the record is read at most once a second however many ask. A request
// waits a moment for that look; a database that does not answer makes /api/status and /metrics
// 503 within seconds while the page itself is still served, and they answer again as soon as a
// look succeeds (a connection given up on is replaced). The main thread waits for the signal
// that ends it, and meanwhile cuts connections whose request has taken too long to arrive: with
// the limits on connections in all and per address, no client can starve the others.
#include "dashboard/serve.h"

#include "dashboard/metrics_text.h"
#include "dashboard/status_json.h"
#include "messages.h"
#include "monotonic.h"
#include "record/pool/line_status.h"
#include "station_args.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <microhttpd.h>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// dashboard.html, as the build embedded it (dashboard_page.cpp).
extern const unsigned char dashboard_page[];
extern const std::size_t dashboard_page_size;

namespace {

constexpr unsigned MAX_CONNECTIONS = 512;
constexpr unsigned MAX_CONNECTIONS_PER_ADDRESS = 8;
constexpr unsigned ANSWERING_THREADS = 4;
constexpr unsigned IDLE_TIMEOUT_S = 10;
// A request must have arrived whole this long after its connection opened (or after the answer
// to the one before it): a client that sends a byte now and then is cut all the same.
constexpr long long ARRIVAL_LIMIT_MS = 10000;
constexpr long long STATUS_FRESH_MS = 1000;
// An older look is not shown: the database has not answered for that long.
constexpr long long STATUS_STALE_MS = 4000;
// How long a request waits for a look it asked for. A look under way for as long as a look may
// be old is stuck on a silent database, and is not waited for.
constexpr long long LOOK_WAIT_MS = 3500;
// /metrics' totals are read with the status while a scraper asked within this time.
constexpr long long METRICS_WANTED_MS = 60000;

// One kind of answer the reader keeps: its text from the last look that succeeded, and how the
// last look ended.
struct Look {
    std::string text;
    long long ok_at_ms = -1;   // when the text was read; -1: never
    long long done_at_ms = -1; // when the last look, good or not, ended
    bool failed = false;       // that look failed
};

// What the reader and the answering threads share, under lock.
struct Dashboard {
    KeyStore *store = nullptr;
    const StationArgs *args = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed; // on the monotonic clock (wait_changed)
    Look status, metrics;
    long long asked_at_ms = -1;   // a look is wanted: asked since the last one began
    long long looking_since = -1; // the reader's look under way began then; -1: none
    long long last_look_at_ms = -1;
    long long metrics_asked_ms = -1;
    bool stopping = false;
    // Each open connection's socket, and when its current request began to arrive (-1: it has
    // arrived and is being answered).
    std::map<int, long long> arriving;
};

// Waits (lock held) until the shared state changes or ms have passed.
void wait_changed(Dashboard *dashboard, long long ms) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&dashboard->changed, &dashboard->lock, &until);
}

long long elapsed_since(long long at, long long now) {
    return at < 0 ? -1 : now - at;
}

bool fresh(const Look &look, long long now, long long limit) {
    return look.ok_at_ms >= 0 && now - look.ok_at_ms <= limit;
}

// One look at the record: the status, and the totals while /metrics is scraped.
void look_once(Dashboard *dashboard, bool with_metrics) {
    LineStatus status;
    bool status_ok = status_read(dashboard->store, std::time(nullptr), &status) == 0;
    std::string json = status_ok ? status_json(status) : "";
    LineTotals totals;
    bool metrics_ok = status_ok && with_metrics && totals_read(dashboard->store, &totals) == 0;
    std::string metrics = metrics_ok ? metrics_text(status, totals) : "";
    long long now = monotonic_ms();
    pthread_mutex_lock(&dashboard->lock);
    dashboard->status.done_at_ms = now;
    dashboard->status.failed = !status_ok;
    if (status_ok) {
        dashboard->status.text = std::move(json);
        dashboard->status.ok_at_ms = now;
    }
    if (with_metrics) {
        dashboard->metrics.done_at_ms = now;
        dashboard->metrics.failed = !metrics_ok;
        if (metrics_ok) {
            dashboard->metrics.text = std::move(metrics);
            dashboard->metrics.ok_at_ms = now;
        }
    }
    dashboard->looking_since = -1;
    pthread_cond_broadcast(&dashboard->changed);
    pthread_mutex_unlock(&dashboard->lock);
}

// The reader: a look whenever one is asked for, at most one a second, until the server stops.
void *read_record(void *context) {
    auto *dashboard = static_cast<Dashboard *>(context);
    pthread_mutex_lock(&dashboard->lock);
    for (;;) {
        long long now = monotonic_ms();
        long long since_last = elapsed_since(dashboard->last_look_at_ms, now);
        bool asked = dashboard->asked_at_ms >= 0;
        if (dashboard->stopping)
            break;
        if (!asked || (since_last >= 0 && since_last < STATUS_FRESH_MS)) {
            wait_changed(dashboard, asked ? STATUS_FRESH_MS - since_last : 1000);
            continue;
        }
        dashboard->asked_at_ms = -1;
        dashboard->looking_since = now;
        dashboard->last_look_at_ms = now;
        bool with_metrics = elapsed_since(dashboard->metrics_asked_ms, now) >= 0 &&
                            elapsed_since(dashboard->metrics_asked_ms, now) < METRICS_WANTED_MS;
        pthread_mutex_unlock(&dashboard->lock);
        look_once(dashboard, with_metrics);
        pthread_mutex_lock(&dashboard->lock);
    }
    pthread_mutex_unlock(&dashboard->lock);
    return nullptr;
}

// The text of one kind of answer as a request should see it: fresh, or a look asked for and
// waited for a moment, or the last one while it is recent. Returns whether there is one.
bool current(Dashboard *dashboard, Look Dashboard::*kind, std::string *text) {
    pthread_mutex_lock(&dashboard->lock);
    long long arrived = monotonic_ms();
    if (kind == &Dashboard::metrics)
        dashboard->metrics_asked_ms = arrived;
    const Look &look = dashboard->*kind;
    if (!fresh(look, arrived, STATUS_FRESH_MS) || look.failed) {
        if (dashboard->asked_at_ms < 0)
            dashboard->asked_at_ms = arrived;
        pthread_cond_broadcast(&dashboard->changed);
        for (;;) {
            long long now = monotonic_ms();
            long long under_way = elapsed_since(dashboard->looking_since, now);
            if (look.done_at_ms >= arrived || now - arrived >= LOOK_WAIT_MS ||
                under_way >= STATUS_STALE_MS || dashboard->stopping)
                break;
            wait_changed(dashboard, 100);
        }
    }
    // A look that ended in a failure after the request came is told at once; a look still under
    // way leaves the last one shown while it is recent.
    bool failed_now = look.done_at_ms >= arrived && look.failed;
    bool shown = !failed_now && fresh(look, monotonic_ms(), STATUS_STALE_MS);
    if (shown)
        *text = look.text;
    pthread_mutex_unlock(&dashboard->lock);
    return shown;
}

// Sends one response. body must outlive it unless copy is set.
MHD_Result reply(MHD_Connection *connection, unsigned code, const char *type, const void *body,
                 std::size_t size, bool copy, const char *cache = "no-store") {
    MHD_Response *response = MHD_create_response_from_buffer(
        size, const_cast<void *>(body), copy ? MHD_RESPMEM_MUST_COPY : MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    MHD_Result queued = MHD_queue_response(connection, code, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result reply_text(MHD_Connection *connection, unsigned code, const char *text) {
    return reply(connection, code, "text/plain; charset=utf-8", text, std::strlen(text), false);
}

MHD_Result reply_status(MHD_Connection *connection, Dashboard *dashboard) {
    std::string json;
    if (!current(dashboard, &Dashboard::status, &json)) {
        // What went wrong is on standard error, for whoever runs the dashboard.
        static const char error[] = "{\"error\":\"the database did not answer\"}\n";
        return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "application/json", error,
                     sizeof error - 1, false);
    }
    return reply(connection, MHD_HTTP_OK, "application/json", json.data(), json.size(), true);
}

// The line in Prometheus' text format, read as the status is.
MHD_Result reply_metrics(MHD_Connection *connection, Dashboard *dashboard) {
    std::string metrics;
    if (!current(dashboard, &Dashboard::metrics, &metrics))
        return reply_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "the database did not answer\n");
    return reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
                 metrics.data(), metrics.size(), true);
}

int socket_of(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

// libmicrohttpd tells each connection opened and closed: its request starts to arrive.
void note_connection(void *context, MHD_Connection *connection, void **,
                     MHD_ConnectionNotificationCode code) {
    auto *dashboard = static_cast<Dashboard *>(context);
    int fd = socket_of(connection);
    pthread_mutex_lock(&dashboard->lock);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        dashboard->arriving[fd] = monotonic_ms();
    else
        dashboard->arriving.erase(fd);
    pthread_mutex_unlock(&dashboard->lock);
}

// An answer sent: the connection's next request starts to arrive now.
void note_answered(void *context, MHD_Connection *connection, void **, MHD_RequestTerminationCode) {
    auto *dashboard = static_cast<Dashboard *>(context);
    int fd = socket_of(connection);
    pthread_mutex_lock(&dashboard->lock);
    auto found = dashboard->arriving.find(fd);
    if (found != dashboard->arriving.end())
        found->second = monotonic_ms();
    pthread_mutex_unlock(&dashboard->lock);
}

// Cuts the connections whose request has been arriving for too long; libmicrohttpd then closes
// them. (A socket is closed only after libmicrohttpd told it closed, under the same lock.)
void cut_slow_arrivals(Dashboard *dashboard) {
    long long now = monotonic_ms();
    pthread_mutex_lock(&dashboard->lock);
    for (auto &[fd, since] : dashboard->arriving)
        if (since >= 0 && now - since > ARRIVAL_LIMIT_MS) {
            shutdown(fd, SHUT_RDWR);
            since = -1;
        }
    pthread_mutex_unlock(&dashboard->lock);
}

// Called by libmicrohttpd for each request: GET or HEAD of the page, the status or the metrics.
MHD_Result answer(void *context, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, std::size_t *, void **) {
    auto *dashboard = static_cast<Dashboard *>(context);
    // The request has arrived: its time no longer runs.
    int fd = socket_of(connection);
    pthread_mutex_lock(&dashboard->lock);
    auto arriving = dashboard->arriving.find(fd);
    if (arriving != dashboard->arriving.end())
        arriving->second = -1;
    pthread_mutex_unlock(&dashboard->lock);
    const char *host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (!host_allowed(host, dashboard->args->allowed_hosts, dashboard->args->allowed_host_count))
        return reply_text(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                          "not this dashboard's name: reach it by its address, or start it with "
                          "--allow-host NAME\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
    if (std::strcmp(url, "/") == 0)
        return reply(connection, MHD_HTTP_OK, "text/html; charset=utf-8", dashboard_page,
                     dashboard_page_size, false, "no-cache");
    if (std::strcmp(url, "/api/status") == 0)
        return reply_status(connection, dashboard);
    if (std::strcmp(url, "/metrics") == 0)
        return reply_metrics(connection, dashboard);
    return reply_text(connection, MHD_HTTP_NOT_FOUND, "no such page\n");
}

// A listening socket on address. Returns it, or -1 (printed).
int listen_on(const char *listen, const sockaddr_storage &address, socklen_t length) {
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        ::listen(fd, 64) != 0) {
        print_error("can't listen on %s: %s", listen, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The address the socket took (its port too, when 0 was asked for), as a URL.
std::string url_of(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    if (bound.ss_family == AF_INET6) {
        const sockaddr_in6 &v6 = reinterpret_cast<const sockaddr_in6 &>(bound);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        port = ntohs(v6.sin6_port);
        return "http://[" + std::string(host) + "]:" + std::to_string(port) + "/";
    }
    const sockaddr_in &v4 = reinterpret_cast<const sockaddr_in &>(bound);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/";
}

} // namespace

bool parse_listen_address(const char *text, sockaddr_storage *address, socklen_t *length) {
    std::string all = text;
    std::size_t colon = all.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = all.substr(0, colon), port = all.substr(colon + 1);
    bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false; // an IPv6 address needs its brackets to tell it from the port
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = bracketed ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    *address = sockaddr_storage{};
    std::memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

bool host_allowed(const char *host, const char *const *names, int count) {
    if (host == nullptr)
        return true;
    std::string name = host;
    // The port goes: after the brackets of an IPv6 address, or after the one colon.
    if (!name.empty() && name.front() == '[') {
        std::size_t end = name.find(']');
        if (end == std::string::npos || (end + 1 < name.size() && name[end + 1] != ':'))
            return false;
        name = name.substr(1, end - 1);
        in6_addr v6;
        return inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    }
    name = name.substr(0, name.find(':'));
    in_addr v4;
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1 || strcasecmp(name.c_str(), "localhost") == 0)
        return true;
    for (int i = 0; i < count; ++i)
        if (strcasecmp(name.c_str(), names[i]) == 0)
            return true;
    return false;
}

int serve_dashboard(KeyStore *store, const StationArgs *args) {
    const char *listen = args->listen;
    sockaddr_storage address;
    socklen_t length = 0;
    if (!parse_listen_address(listen, &address, &length)) {
        print_error("--listen wants ADDRESS:PORT, such as 127.0.0.1:8080 "
                    "or [::1]:8080");
        return STATION_FAILED;
    }
    // A database the dashboard can't read is told now, not on the page.
    LineStatus status;
    LineTotals totals;
    if (status_ready(store) != 0 || status_read(store, std::time(nullptr), &status) != 0 ||
        totals_read(store, &totals) != 0) {
        print_error("can't read the line's status (init prepares a "
                    "database for it)");
        return STATION_FAILED;
    }
    int fd = listen_on(listen, address, length);
    if (fd < 0)
        return STATION_FAILED;
    // The signals wait for sigtimedwait here; the threads, started after, inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Readable once the server stops: the reader's wait for a silent database ends then.
    int stopped = eventfd(0, EFD_CLOEXEC);
    if (stopped < 0) {
        print_error("can't make an event: %s", std::strerror(errno));
        close(fd);
        return STATION_FAILED;
    }
    store_set_stop_fd(stopped);
    Dashboard dashboard;
    store->reopen_given_up = true;
    dashboard.store = store;
    dashboard.args = args;
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&dashboard.changed, &monotonic);
    pthread_condattr_destroy(&monotonic);
    pthread_t reader;
    if (pthread_create(&reader, nullptr, &read_record, &dashboard) != 0) {
        print_error("can't start the dashboard's reader");
        close(fd);
        close(stopped);
        return STATION_FAILED;
    }
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG |
                     (address.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    // From here the server owns the socket: stopping it closes it.
    MHD_Daemon *daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &answer, &dashboard, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_THREAD_POOL_SIZE, ANSWERING_THREADS, MHD_OPTION_CONNECTION_TIMEOUT,
        IDLE_TIMEOUT_S, MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_CONNECTIONS_PER_ADDRESS,
        MHD_OPTION_NOTIFY_CONNECTION, &note_connection, &dashboard, MHD_OPTION_NOTIFY_COMPLETED,
        &note_answered, &dashboard, MHD_OPTION_END);
    int status_code = STATION_DONE;
    if (daemon == nullptr) {
        print_error("can't start the web server on %s", listen);
        close(fd);
        status_code = STATION_FAILED;
    } else {
        std::printf("dashboard on %s\n", url_of(fd).c_str());
        std::fflush(stdout);
        const timespec second = {.tv_sec = 1, .tv_nsec = 0};
        while (sigtimedwait(&stop, nullptr, &second) < 0)
            cut_slow_arrivals(&dashboard);
        MHD_stop_daemon(daemon);
    }
    pthread_mutex_lock(&dashboard.lock);
    dashboard.stopping = true;
    pthread_cond_broadcast(&dashboard.changed);
    pthread_mutex_unlock(&dashboard.lock);
    std::uint64_t one = 1;
    if (write(stopped, &one, sizeof one) != sizeof one)
        print_error("can't stop the dashboard's reader: %s", std::strerror(errno));
    pthread_join(reader, nullptr);
    store_set_stop_fd(-1);
    close(stopped);
    return status_code;
}
