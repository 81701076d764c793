// delay_proxy LISTEN_SOCKET TARGET_SOCKET DELAY_MS: a stand-in for a database server at the far
// end of a network. Each connection to the Unix socket LISTEN_SOCKET is forwarded to the Unix
// socket TARGET_SOCKET, every chunk held DELAY_MS milliseconds in each direction (a delay line:
// chunks keep flowing meanwhile, as on a real link). Prints "listening" once ready and, when a
// connection ends, "round trips: N": the times the server answered after the client had sent.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Chunk {
    long long due_us;
    std::string bytes; // empty: the sender closed its side
    std::size_t sent = 0;
};

// One direction of a connection: what was read from one end, on its way to the other.
struct Flow {
    int from = -1, to = -1;
    bool reading = true;
    std::deque<Chunk> line;
};

struct Link {
    Flow flows[2]; // 0: client to server, 1: server to client
    int last_sender = -1;
    long long round_trips = 0;
    bool done = false;
};

sockaddr_un address_of(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "delay_proxy: %s: path too long\n", path);
        std::exit(2);
    }
    std::strcpy(address.sun_path, path);
    return address;
}

void open_link(int listener, const char *target, std::vector<Link> *links) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0)
        return;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(target);
    if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "delay_proxy: can't reach %s: %s\n", target, std::strerror(errno));
        close(server);
        close(client);
        return;
    }
    fcntl(server, F_SETFL, O_NONBLOCK);
    Link link;
    link.flows[0].from = link.flows[1].to = client;
    link.flows[0].to = link.flows[1].from = server;
    links->push_back(link);
}

// Reads what came from one end and puts it on the line with its due time.
void take_in(Link *link, int direction, long long delay_us) {
    Flow &flow = link->flows[direction];
    char buffer[1 << 16];
    ssize_t got = read(flow.from, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        flow.reading = false;
        flow.line.push_back({now_us() + delay_us, "", 0});
        return;
    }
    if (direction == 1 && link->last_sender == 0)
        ++link->round_trips;
    link->last_sender = direction;
    flow.line.push_back({now_us() + delay_us, std::string(buffer, static_cast<std::size_t>(got))});
}

// Hands on what is due. Returns false once the flow is over: its sender closed and all it sent
// was handed on, or the other end is gone.
bool hand_on(Flow *flow) {
    long long now = now_us();
    while (!flow->line.empty() && flow->line.front().due_us <= now) {
        Chunk &chunk = flow->line.front();
        if (chunk.bytes.empty()) {
            shutdown(flow->to, SHUT_WR);
            flow->line.clear();
            break;
        }
        ssize_t put =
            write(flow->to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent);
        if (put < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (put < 0) {
            flow->reading = false;
            flow->line.clear();
            break;
        }
        chunk.sent += static_cast<std::size_t>(put);
        if (chunk.sent < chunk.bytes.size())
            return true;
        flow->line.pop_front();
    }
    return flow->reading || !flow->line.empty();
}

// What each poll entry stands for.
struct Watch {
    std::size_t link;
    int direction;
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_proxy LISTEN_SOCKET TARGET_SOCKET DELAY_MS\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    long long delay_us = std::atoll(argv[3]) * 1000;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(argv[1]);
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::fprintf(stderr, "delay_proxy: can't listen on %s: %s\n", argv[1],
                     std::strerror(errno));
        return 2;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    std::vector<Link> links;
    for (;;) {
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        std::vector<Watch> watches = {{0, -1}};
        long long wake_us = -1;
        for (std::size_t i = 0; i < links.size(); ++i)
            for (int direction = 0; direction < 2; ++direction) {
                Flow &flow = links[i].flows[direction];
                short events = flow.reading ? POLLIN : 0;
                if (!flow.line.empty()) {
                    long long due = flow.line.front().due_us;
                    wake_us = wake_us < 0 || due < wake_us ? due : wake_us;
                }
                if (events != 0) {
                    fds.push_back({flow.from, events, 0});
                    watches.push_back({i, direction});
                }
                if (!flow.line.empty() && flow.line.front().sent > 0) {
                    fds.push_back({flow.to, POLLOUT, 0});
                    watches.push_back({i, -1});
                }
            }
        long long wait_us = wake_us < 0 ? -1 : wake_us - now_us();
        int timeout_ms = wake_us < 0    ? -1
                         : wait_us <= 0 ? 0
                                        : static_cast<int>((wait_us + 999) / 1000);
        poll(fds.data(), fds.size(), timeout_ms);
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (watches[i].direction >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                take_in(&links[watches[i].link], watches[i].direction, delay_us);
        if (fds[0].revents & POLLIN)
            open_link(listener, argv[2], &links);
        for (Link &link : links) {
            bool going = false;
            for (Flow &flow : link.flows)
                going = hand_on(&flow) || going;
            if (!going) {
                link.done = true;
                close(link.flows[0].from);
                close(link.flows[0].to);
                std::printf("round trips: %lld\n", link.round_trips);
                std::fflush(stdout);
            }
        }
        std::erase_if(links, [](const Link &link) { return link.done; });
    }
}
