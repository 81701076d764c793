// The dashboard's server: libmicrohttpd answers on its own thread, one request at a time, so
// the one database connection is used by one thread only; the main thread waits for the signal
// that ends it. The page is a static file carried in the program; everything it shows comes
// from /api/status, read from the database at most once a second however many ask; /metrics
// says the same in Prometheus' text format, with the record's running totals. No client
// can starve the others: connections are limited in all and per address, and one that sends
// nothing for a while is closed.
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <unistd.h>

// dashboard.html, as the build embedded it (dashboard_page.cpp).
extern const unsigned char dashboard_page[];
extern const std::size_t dashboard_page_size;

namespace {

constexpr unsigned MAX_CONNECTIONS = 256;
constexpr unsigned MAX_CONNECTIONS_PER_ADDRESS = 16;
constexpr unsigned IDLE_TIMEOUT_S = 10;
constexpr long long STATUS_FRESH_MS = 1000;

// What the server's thread keeps: the record, the names it answers to, and the last status.
struct Dashboard {
    KeyStore *store = nullptr;
    const StationArgs *args = nullptr;
    long long read_at_ms = 0;
    bool read_ok = false; // the last look answered: json holds it
    std::string json;
    long long metrics_at_ms = 0; // the same for /metrics
    bool metrics_ok = false;
    std::string metrics;
};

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
    long long now = monotonic_ms();
    // A look that failed is not kept: the next ask tries again.
    if (!dashboard->read_ok || now - dashboard->read_at_ms >= STATUS_FRESH_MS) {
        LineStatus status;
        dashboard->read_ok = status_read(dashboard->store, std::time(nullptr), &status) == 0;
        dashboard->json = dashboard->read_ok ? status_json(status) : "";
        dashboard->read_at_ms = now;
    }
    if (!dashboard->read_ok) {
        // What went wrong is on standard error, for whoever runs the dashboard.
        static const char error[] = "{\"error\":\"the database did not answer\"}\n";
        return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "application/json", error,
                     sizeof error - 1, false);
    }
    return reply(connection, MHD_HTTP_OK, "application/json", dashboard->json.data(),
                 dashboard->json.size(), true);
}

// The line in Prometheus' text format, read at most once a second as the status is.
MHD_Result reply_metrics(MHD_Connection *connection, Dashboard *dashboard) {
    long long now = monotonic_ms();
    if (!dashboard->metrics_ok || now - dashboard->metrics_at_ms >= STATUS_FRESH_MS) {
        LineStatus status;
        LineTotals totals;
        dashboard->metrics_ok = status_read(dashboard->store, std::time(nullptr), &status) == 0 &&
                                totals_read(dashboard->store, &totals) == 0;
        dashboard->metrics = dashboard->metrics_ok ? metrics_text(status, totals) : "";
        dashboard->metrics_at_ms = now;
    }
    if (!dashboard->metrics_ok)
        return reply_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "the database did not answer\n");
    return reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
                 dashboard->metrics.data(), dashboard->metrics.size(), true);
}

// Called by libmicrohttpd for each request: GET or HEAD of the page, the status or the metrics.
MHD_Result answer(void *context, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, std::size_t *, void **) {
    auto *dashboard = static_cast<Dashboard *>(context);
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
    // The signals wait for sigwait here; the server's thread, started after, inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG |
                     (address.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    // From here the server owns the socket: stopping it closes it.
    Dashboard dashboard;
    dashboard.store = store;
    dashboard.args = args;
    MHD_Daemon *daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &answer, &dashboard, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_S, MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_CONNECTIONS_PER_ADDRESS, MHD_OPTION_END);
    if (daemon == nullptr) {
        print_error("can't start the web server on %s", listen);
        close(fd);
        return STATION_FAILED;
    }
    std::printf("dashboard on %s\n", url_of(fd).c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    MHD_stop_daemon(daemon);
    return STATION_DONE;
}
