// A line to rehearse on without boards: the real hid_station run on a hub of simulated boards,
// and the real hid_station serve showing the line. Each fixture of the hub takes a board, the
// station provisions it, an operator takes it out a moment after its outcome and puts in the
// next one (a new chip), for a set time; the second board of the run refuses to store its key
// (every write to its flash fails) and the third never answers (its agent is not running). Then no
// new board goes in, the boards in progress finish, and the station stops.
//
// With --stations N, N stations share the line: each is enrolled in the pool with a secret key
// file of its own and runs run on its share of the fixtures (fixture i is station i % N's), as N
// PCs of one line would, each with its own hub; the pool's holder only makes the pool.
//
// Standard output: only the station's events as run --json prints them, its summary last, so that
// it can be piped into a JSON tool (with several stations, each event names its station, and the
// summaries, one a station, come last). Standard error: the dashboard's address, each board the
// hub plugs in, and the stations' own lines; in a terminal the summaries are still the last lines.
// Runs as root (the station's namespaces, as the tests run it).
#include "device.h"
#include "station_sys.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef PAGE_READER
#error "PAGE_READER must name the script that drives the headless browser"
#endif

namespace {

constexpr int MAX_BOARDS = 24;
constexpr int MAX_STATIONS = 8;
constexpr int MAX_SECONDS = 3600;
constexpr int HUB_PORTS = 4; // the fixtures hang on 4-port hubs: slots 1-1.H.P
// After its outcome a board stays in its fixture 1.5 s, and 0.4 s more at each next port of a
// hub (the operator walks along it), so that the fixtures do not keep in step; then the fixture
// stays empty a second.
constexpr long long TAKE_OUT_MS = 1500;
constexpr long long TAKE_OUT_STEP_MS = 400;
constexpr long long PUT_IN_MS = 1000;
constexpr int REFUSING_BOARD = 2; // boards are numbered from 1 in the order they go in
constexpr int SILENT_BOARD = 3;
constexpr const char *STATION_NAME = "rehearsal";

struct LineArgs {
    int boards = 4;
    int seconds = 30;
    std::string screenshot;             // a PNG of the page to leave, or ""
    std::string dir;                    // the pool and the station's files; "": a throwaway one
    std::string listen = "127.0.0.1:0"; // the dashboard's address (port 0: any free one)
    std::string db; // the pool: a postgresql:// URL, or "": an SQLite file in dir
    int stations = 1;
};

// A station of the line: its name on the record and its secret key file. With one station, it
// is the pool's holder; with more, the holder only makes the pool.
struct StationId {
    std::string name, key;
};

enum class Board { GOOD, REFUSING, SILENT };

// A fixture is empty, or its board is being provisioned, or its outcome is told and it waits to
// be taken out.
enum class Fixture { EMPTY, WORKING, DONE };

// One fixture of the hub: the station's /dev/hidrawN and, on the other end, the gadget of
// whichever board is in it.
struct Slot {
    std::string name; // the USB port path
    int station_end = -1;
    int gadget_end = -1;
    Fixture state = Fixture::EMPTY;
    long long since_ms = 0;
    SimDevice chip;
    Running agent; // pid -1: no agent (no board, or one that never answers)
};

struct Browser {
    Running proc;
    int commands = -1;
    std::size_t answered = 0;
};

volatile sig_atomic_t interrupted = 0;

void on_signal(int) {
    interrupted = 1;
}

const char USAGE[] =
    "usage: line_demo [--boards N] [--seconds S] [--screenshot FILE] [--dir DIR]\n"
    "                 [--listen ADDRESS:PORT] [--db URL] [--stations N]\n"
    "  --boards N          fixtures on the hub, 1 to 24 (default 4)\n"
    "  --seconds S         how long new boards go in, 1 to 3600 (default 30)\n"
    "  --screenshot FILE   leave a PNG of the dashboard (headless Chromium) as FILE\n"
    "  --dir DIR           keep the pool and the station's files in DIR, a new folder\n"
    "                      (default: a throwaway one)\n"
    "  --listen ADDRESS:PORT\n"
    "                      the dashboard's address (default 127.0.0.1, any free port)\n"
    "  --db URL            the pool on PostgreSQL (postgresql://..., an empty database\n"
    "                      or a pool of this station; default: an SQLite file in DIR)\n"
    "  --stations N        stations sharing the fixtures, 1 to 8, each enrolled with a\n"
    "                      key of its own and running run (default 1; at most --boards)\n";

// A number from min to max, or -1.
int number_in(const char *text, int min, int max) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        return -1;
    return static_cast<int>(value);
}

// Reads the command line into args. Returns -1 to go on, else the exit status: 0 for --help
// (the usage printed), 2 for bad usage (told on standard error).
int parse_args(int argc, char **argv, LineArgs *args) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "line_demo: %s wants a value\n%s", word.c_str(), USAGE);
            return 2;
        }
        const char *value = argv[++i];
        if (word == "--boards")
            args->boards = number_in(value, 1, MAX_BOARDS);
        else if (word == "--seconds")
            args->seconds = number_in(value, 1, MAX_SECONDS);
        else if (word == "--screenshot")
            args->screenshot = value;
        else if (word == "--dir")
            args->dir = value;
        else if (word == "--listen")
            args->listen = value;
        else if (word == "--db")
            args->db = value;
        else if (word == "--stations")
            args->stations = number_in(value, 1, MAX_STATIONS);
        else {
            std::fprintf(stderr, "line_demo: unknown option %s\n%s", word.c_str(), USAGE);
            return 2;
        }
        if (args->boards < 0 || args->seconds < 0 || args->stations < 0 ||
            std::strlen(value) == 0) {
            std::fprintf(stderr, "line_demo: %s %s: out of range\n%s", word.c_str(), value, USAGE);
            return 2;
        }
    }
    if (args->stations > args->boards) {
        std::fprintf(stderr, "line_demo: --stations %d wants as many fixtures (--boards)\n%s",
                     args->stations, USAGE);
        return 2;
    }
    return -1;
}

// The pool's holder (number -1), or station number (0 to N - 1).
StationId station_id(const LineArgs &args, int number) {
    if (number < 0 || args.stations == 1)
        return {STATION_NAME, args.dir + "/station.key"};
    std::string name = std::string(STATION_NAME) + "-" + std::to_string(number + 1);
    return {name, args.dir + "/" + name + ".key"};
}

Board board_kind(int board) {
    return board == REFUSING_BOARD ? Board::REFUSING
           : board == SILENT_BOARD ? Board::SILENT
                                   : Board::GOOD;
}

// Board number's chip id: 16 hexadecimal digits that look like a chip's (SplitMix64), never 0.
std::string chip_id(int board) {
    unsigned long long z = 0x9e3779b97f4a7c15ULL * static_cast<unsigned long long>(board);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", z != 0 ? z : 1);
    return id;
}

// The fixture's USB port path: behind the station's port 1-1, hubs of HUB_PORTS ports.
std::string slot_name(int fixture) {
    return "1-1." + std::to_string(fixture / HUB_PORTS + 1) + "." +
           std::to_string(fixture % HUB_PORTS + 1);
}

Launch station_command(const LineArgs &args, const StationId &id,
                       const std::vector<std::string> &words) {
    Launch launch{bin_dir() + "/hid_station",
                  {"--db", args.db.empty() ? args.dir + "/station.db" : args.db, "--secret-key",
                   id.key, "--station", id.name},
                  {}};
    launch.args.insert(launch.args.end(), words.begin(), words.end());
    return launch;
}

// Runs hid_station as id with words to its end; false (its messages shown) when it fails. What
// it printed goes into *out.
bool station(const LineArgs &args, const StationId &id, const std::vector<std::string> &words,
             std::string *out = nullptr) {
    Finished done = run_program(station_command(args, id, words), 120000);
    if (out != nullptr)
        *out = done.out;
    if (done.status == 0)
        return true;
    std::fprintf(stderr, "line_demo: hid_station %s failed (%d): %s", words[0].c_str(), done.status,
                 done.err.c_str());
    return false;
}

// With several stations, each makes its secret key file (station-key, which prints its public
// key) and the holder enrolls it.
bool enroll_stations(const LineArgs &args) {
    for (int number = 0; args.stations > 1 && number < args.stations; ++number) {
        StationId id = station_id(args, number);
        std::string public_key;
        if (!station(args, id, {"station-key"}, &public_key) || public_key.size() != 65 ||
            !station(args, station_id(args, -1),
                     {"enroll", id.name, public_key.substr(0, public_key.size() - 1)}))
            return false;
    }
    return true;
}

// A pool of count fresh random keys of 16 bytes: init, then an import of a file of them, which
// goes once imported.
bool make_pool(const LineArgs &args, int count) {
    if (!station(args, station_id(args, -1), {"init"}))
        return false;
    std::string path = args.dir + "/keys.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        std::fprintf(stderr, "line_demo: can't write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool written = true;
    for (int n = 0; n < count && written; ++n) {
        unsigned char key[16];
        written = getrandom(key, sizeof key, 0) == static_cast<ssize_t>(sizeof key);
        for (unsigned char byte : key)
            std::fprintf(file, "%02x", byte);
        std::fputc('\n', file);
    }
    written = std::fclose(file) == 0 && written;
    bool imported = written && station(args, station_id(args, -1), {"import", path});
    unlink(path.c_str());
    return imported;
}

// Copies what either end of a relayed connection sends to the other, until one closes.
void pump(int a, int b) {
    char chunk[16384];
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (poll(ends, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (ends[i].revents == 0)
                continue;
            ssize_t got = read(ends[i].fd, chunk, sizeof chunk);
            if (got <= 0)
                return;
            for (ssize_t sent = 0, n = 0; sent < got; sent += n)
                if ((n = write(ends[1 - i].fd, chunk + sent,
                               static_cast<std::size_t>(got - sent))) <= 0)
                    return;
        }
    }
}

// A connection to the pool's server as the URL's first host names it: a socket folder (none:
// libpq's own, /var/run/postgresql), or a host over TCP. -1 when there is none.
int connect_server(const std::string &host, const std::string &port) {
    if (host.empty() || host[0] == '/') {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = (host.empty() ? "/var/run/postgresql" : host) + "/.s.PGSQL." + port;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        close(fd);
        return -1;
    }
    addrinfo hints = {}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *each = found; each != nullptr && fd < 0; each = each->ai_next) {
        fd = socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC, each->ai_protocol);
        if (fd >= 0 && connect(fd, each->ai_addr, each->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// The first of a comma-separated list of libpq's.
std::string first_of(const char *list, const char *otherwise) {
    std::string text = list != nullptr && *list != '\0' ? list : otherwise;
    return text.substr(0, text.find(','));
}

// The machine's own network, where the pool's server is, kept open before the stations' runs go
// into a network of their own (the hub's udev events reach them alone).
int machine_network = -1;

// Where --db's server is (its first host and port, as libpq reads the URL): false when the URL
// is not one.
bool server_of(const std::string &db, std::string *host, std::string *port) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(db.c_str(), &error);
    if (options == nullptr) {
        std::fprintf(stderr, "line_demo: --db %s: %s", db.c_str(),
                     error != nullptr ? error : "not a connection URL\n");
        PQfreemem(error);
        return false;
    }
    *port = "5432";
    for (PQconninfoOption *option = options; option->keyword != nullptr; ++option) {
        std::string keyword = option->keyword;
        if (keyword == "hostaddr" && option->val != nullptr && *option->val != '\0')
            *host = first_of(option->val, "");
        else if (keyword == "host" && host->empty())
            *host = first_of(option->val, "");
        else if (keyword == "port")
            *port = first_of(option->val, "5432");
    }
    PQconninfoFree(options);
    return true;
}

// A listening socket on address:port of the stations' network, or -1.
int listen_on(int family, const char *address, int port) {
    sockaddr_storage storage = {};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address, &in->sin_addr);
        size = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        size = sizeof *in6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0 || listen(fd, 64) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// In the stations' network, which has nothing but its loopback: the pool's server on this
// machine (--db's localhost, its port) relayed to the server in the machine's network, so that
// the runs connect with --db as given (its password from ~/.pgpass as for the server itself).
// A server named by a socket folder needs none. Returns the relay's process, 0 for none, or -1.
pid_t relay_server(const LineArgs &args) {
    std::string host, port;
    if (args.db.empty() || !server_of(args.db, &host, &port) || host.empty() || host[0] == '/')
        return 0;
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") {
        std::fprintf(stderr,
                     "line_demo: --db's host is %s: the stations reach only this "
                     "machine's server (localhost, or a socket folder)\n",
                     host.c_str());
        return -1;
    }
    // The loopback up.
    ifreq loopback = {};
    std::snprintf(loopback.ifr_name, sizeof loopback.ifr_name, "lo");
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool up = ioctl(control, SIOCGIFFLAGS, &loopback) == 0 &&
              (loopback.ifr_flags |= IFF_UP, ioctl(control, SIOCSIFFLAGS, &loopback) == 0);
    close(control);
    int number = std::atoi(port.c_str());
    pollfd listening[2] = {{listen_on(AF_INET, "127.0.0.1", number), POLLIN, 0},
                           {listen_on(AF_INET6, "::1", number), POLLIN, 0}};
    if (!up || listening[0].fd < 0 || machine_network < 0) {
        std::fprintf(stderr, "line_demo: can't relay the pool's server to the stations: %s\n",
                     std::strerror(errno));
        return -1;
    }
    std::fflush(nullptr);
    pid_t relay = fork();
    if (relay == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::signal(SIGCHLD, SIG_IGN); // each connection's process goes when it ends
        std::signal(SIGINT, SIG_IGN);  // it ends with the rehearsal
        for (;;) {
            if (poll(listening, listening[1].fd >= 0 ? 2 : 1, -1) <= 0)
                continue;
            for (pollfd &each : listening) {
                if (each.fd < 0 || each.revents == 0)
                    continue;
                int client = accept4(each.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0 && fork() == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    int server =
                        setns(machine_network, CLONE_NEWNET) == 0 ? connect_server(host, port) : -1;
                    if (server >= 0)
                        pump(client, server);
                    _exit(0);
                }
                close(client);
            }
        }
    }
    for (pollfd &each : listening)
        if (each.fd >= 0)
            close(each.fd);
    return relay;
}

// Starts hid_station serve; prints its address line once it listens.
bool start_serve(const LineArgs &args, Running *serve, std::string *url) {
    *serve = start_program(
        station_command(args, station_id(args, -1), {"serve", "--listen", args.listen}));
    if (!wait_for_output(*serve, "/\n", 20000)) {
        std::fprintf(stderr, "line_demo: hid_station serve did not start: %s", serve->err.c_str());
        return false;
    }
    std::string line = serve->out.substr(0, serve->out.find('\n') + 1);
    *url = line.substr(line.find("http://"));
    url->pop_back();
    std::fputs(line.c_str(), stderr);
    return true;
}

// Starts the headless browser on the page; it answers once the page has loaded.
Browser open_browser(const LineArgs &args, const std::string &url) {
    Browser browser;
    std::string fifo = args.dir + "/browser_commands";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return browser;
    Launch launch{"/usr/bin/python3", {PAGE_READER, url, args.dir + "/chromium"}, {}, fifo};
    browser.proc = start_program(launch);
    browser.commands = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    return browser;
}

// Sends the browser a command (none: only reads) and returns its answer line, "" for none.
std::string ask(Browser &browser, const std::string &command) {
    if (!command.empty()) {
        std::string line = command + "\n";
        if (write(browser.commands, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
    }
    std::size_t end;
    for (long long deadline = now_ms() + 60000;
         (end = browser.proc.out.find('\n', browser.answered)) == std::string::npos;) {
        if (now_ms() >= deadline || browser.proc.out_fd < 0)
            return "";
        read_output(browser.proc, 200);
    }
    std::string answer = browser.proc.out.substr(browser.answered, end - browser.answered);
    browser.answered = end + 1;
    return answer;
}

// Waits until the page shows the line's slots (it asks every 3 s), then saves it as path.
bool screenshot(Browser &browser, const std::string &path) {
    if (browser.commands < 0 || ask(browser, "").find("\"ready\": true") == std::string::npos) {
        std::fprintf(stderr, "line_demo: the browser did not start: %s", browser.proc.err.c_str());
        return false;
    }
    for (long long deadline = now_ms() + 20000;; usleep(300000)) {
        std::string look = ask(browser, "look");
        if (look.find("\"slots\": [{") != std::string::npos)
            break;
        if (now_ms() >= deadline) {
            std::fprintf(stderr, "line_demo: the page never showed the line: %s\n", look.c_str());
            return false;
        }
    }
    if (ask(browser, "shot " + path) != "{\"saved\": true}") {
        std::fprintf(stderr, "line_demo: the screenshot was not saved: %s\n", path.c_str());
        return false;
    }
    std::fprintf(stderr, "line_demo: the dashboard's picture is in %s\n", path.c_str());
    return true;
}

// Whatever is left unread on a socket end goes: a new board starts on a clean line, as a new
// USB device does (a silent board leaves the station's request unread).
void drain(int fd) {
    char report[1024];
    while (recv(fd, report, sizeof report, MSG_DONTWAIT) > 0) {
    }
}

// Puts board number into the fixture: its chip, its agent (unless it never answers) serving the
// fixture's gadget. The station hears of it from its sysfs entries (at the start) or from udev's
// event (plug_in). False (printed) when the board does not come up.
bool put_in(Slot &slot, int board, const SimDevice &station, const std::vector<StationHidraw> &hub,
            int number, bool plug_in) {
    Board kind = board_kind(board);
    slot.chip = make_chip_device(chip_id(board));
    if (kind == Board::REFUSING)
        slot.chip.config.push_back("fault write 0"); // worn out: no write to its flash takes
    drain(slot.gadget_end);
    drain(slot.station_end);
    slot.agent = Running{};
    if (kind != Board::SILENT) {
        slot.agent = launch_agent_on(slot.chip, slot.gadget_end, {"data"});
        if (!wait_for_output(slot.agent, "start HID test \r\n", 20000)) {
            std::fprintf(stderr, "line_demo: board %d's agent did not start: %s", board,
                         slot.agent.err.c_str());
            return false;
        }
    }
    std::fprintf(stderr, "line_demo: slot %s: board %d, chip %s: plugged in%s\n", slot.name.c_str(),
                 board, chip_id(board).c_str(),
                 kind == Board::REFUSING ? " (refuses to store)"
                 : kind == Board::SILENT ? " (never answers)"
                                         : "");
    slot.state = Fixture::WORKING;
    slot.since_ms = now_ms();
    if (plug_in && !plug_hidraw(station, hub, number)) {
        std::fprintf(stderr, "line_demo: udev's event for slot %s was not sent\n",
                     slot.name.c_str());
        return false;
    }
    return true;
}

// The board's agent ends and its files go.
void let_go(Slot &slot) {
    if (slot.agent.pid > 0)
        finish_program(slot.agent, SIGTERM, 10000);
    slot.agent = Running{};
    remove_device(slot.chip);
    slot.state = Fixture::EMPTY;
    slot.since_ms = now_ms();
}

// Takes the board out of the fixture: its sysfs entries go, then udev's event.
void take_out(Slot &slot, const SimDevice &station, int number) {
    if (!unplug_hidraw(station, number))
        std::fprintf(stderr, "line_demo: udev's event for slot %s was not sent\n",
                     slot.name.c_str());
    let_go(slot);
}

// The value of an event's string field ("" when it has none, or null).
std::string field(const std::string &line, const std::string &name) {
    std::string start = "\"" + name + "\":\"";
    std::size_t at = line.find(start);
    if (at == std::string::npos)
        return "";
    at += start.size();
    return line.substr(at, line.find('"', at) - at);
}

// What a station of several passes on: its name, and its summary held back (to be printed with
// the others' once all have ended).
struct Passing {
    std::string station; // "" with one station: its lines go as they are
    std::string summary;
};

// Passes on each whole line the station printed since *shown (its messages to standard error
// first, so that its summary, an event, ends a terminal's lines; the events to standard output),
// and marks the slots whose board has its outcome. Returns the last event line.
std::string pass_on(Running &run, std::size_t *shown_out, std::size_t *shown_err,
                    std::vector<Slot> &slots, Passing *passing) {
    std::string prefix = passing->station.empty() ? "" : passing->station + ": ";
    for (std::size_t end; (end = run.err.find('\n', *shown_err)) != std::string::npos;
         *shown_err = end + 1)
        std::fprintf(stderr, "%s%s\n", prefix.c_str(),
                     run.err.substr(*shown_err, end - *shown_err).c_str());
    std::string last;
    for (std::size_t end; (end = run.out.find('\n', *shown_out)) != std::string::npos;
         *shown_out = end + 1) {
        last = run.out.substr(*shown_out, end - *shown_out);
        if (!passing->station.empty() && last.starts_with("{"))
            last = "{\"station\":\"" + passing->station + "\"," + last.substr(1);
        std::string event = field(last, "event");
        if (event == "summary" && !passing->station.empty())
            passing->summary = last;
        else
            std::printf("%s\n", last.c_str());
        if (event != "stored" && event != "refused" && event != "failed")
            continue;
        for (Slot &slot : slots)
            if (slot.name == field(last, "slot") && slot.state == Fixture::WORKING) {
                slot.state = Fixture::DONE;
                slot.since_ms = now_ms();
            }
    }
    std::fflush(stdout);
    return last;
}

// The rehearsal of station number (its share of the fixtures) once the pool and the dashboard
// are there: its hub, the station on it, the boards going in and out; the dashboard's output and
// the browser read, and the picture taken, where they are given. Returns the exit status.
int rehearse(const LineArgs &args, int station_number, const SimDevice &station, Running *serve,
             Browser *browser, Passing *passing) {
    // The udev events the hub sends reach only the station started here; the dashboard and the
    // browser, started before, stay on the machine's network.
    private_udev_events();
    pid_t relay = relay_server(args);
    if (relay < 0)
        return 2;
    StationId id = station_id(args, station_number);
    std::vector<Slot> slots(static_cast<std::size_t>(
        (args.boards - station_number + args.stations - 1) / args.stations));
    std::vector<StationHidraw> hub;
    // The boards of the line are numbered in the order they go in, dealt to its stations in turn.
    int plugged = 0;
    auto next_board = [&] { return plugged++ * args.stations + station_number + 1; };
    bool sound = true;
    for (std::size_t number = 0; number < slots.size(); ++number) {
        Slot &slot = slots[number];
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            std::abort();
        slot.name = slot_name(static_cast<int>(number) * args.stations + station_number);
        slot.station_end = ends[0];
        slot.gadget_end = ends[1];
        hub.push_back({slot.station_end, agent_uevent(), slot.name, true});
        sound = sound && put_in(slot, next_board(), station, hub, static_cast<int>(number), false);
    }
    Running run;
    if (sound) {
        run = start_on_station("hid_station", station, hub,
                               station_command(args, id, {"run", "--json"}).args);
        sound = wait_for_error(run, "hid_station: watching for devices", 20000);
    }
    std::size_t shown_out = 0, shown_err = 0;
    std::string last;
    bool pictured = args.screenshot.empty() || browser == nullptr;
    for (long long end_ms = now_ms() + args.seconds * 1000LL; sound;) {
        read_output(run, 100);
        pass_on(run, &shown_out, &shown_err, slots, passing);
        // What the dashboard and the browser print is read too, so that neither ever blocks.
        if (serve != nullptr)
            read_output(*serve, 0);
        if (browser != nullptr && browser->proc.pid > 0)
            read_output(browser->proc, 0);
        bool putting_in = now_ms() < end_ms && interrupted == 0;
        bool settled = true;
        for (std::size_t number = 0; number < slots.size() && sound; ++number) {
            Slot &slot = slots[number];
            if (slot.agent.pid > 0)
                read_output(slot.agent, 0); // its console, so that it never blocks
            long long waited = now_ms() - slot.since_ms;
            long long take_out_ms =
                TAKE_OUT_MS + TAKE_OUT_STEP_MS * static_cast<long long>(number % HUB_PORTS);
            if (slot.state == Fixture::DONE && putting_in && waited >= take_out_ms)
                take_out(slot, station, static_cast<int>(number));
            else if (slot.state == Fixture::EMPTY && putting_in && waited >= PUT_IN_MS)
                sound = put_in(slot, next_board(), station, hub, static_cast<int>(number), true);
            settled = settled && slot.state != Fixture::WORKING;
        }
        if (!putting_in && !pictured && interrupted == 0 && browser != nullptr) {
            pictured = true;
            sound = screenshot(*browser, args.screenshot);
        }
        if ((!putting_in && settled) || run.out_fd < 0)
            break;
    }
    int status = 2;
    if (run.pid > 0) {
        Finished end = finish_program(run, SIGTERM, 60000);
        last = pass_on(run, &shown_out, &shown_err, slots, passing);
        if (end.status != 0 || field(last, "event") != "summary")
            std::fprintf(stderr, "line_demo: hid_station run ended (%d) without its summary\n",
                         end.status);
        else if (sound)
            status = 0;
    }
    for (Slot &slot : slots) {
        if (slot.state != Fixture::EMPTY)
            let_go(slot);
        close(slot.station_end);
        close(slot.gadget_end);
    }
    if (relay > 0) {
        kill(relay, SIGKILL);
        waitpid(relay, nullptr, 0);
    }
    return status;
}

// Several stations, each rehearsing in a process of its own (the udev events of its hub reach
// its own station alone), while this one reads the dashboard and takes the picture; then the
// summaries, one a station. Returns the exit status: 0 when every station's is.
int rehearse_stations(const LineArgs &args, Running *serve, Browser *browser) {
    std::vector<pid_t> children;
    for (int number = 0; number < args.stations; ++number) {
        SimDevice station;
        station.dir = args.dir + "/" + station_id(args, number).name;
        if (mkdir(station.dir.c_str(), 0700) != 0)
            return 2;
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // One line a write: the stations' lines never cut into each other.
            setvbuf(stdout, nullptr, _IOLBF, 0);
            Passing passing{station_id(args, number).name, ""};
            int status = rehearse(args, number, station, nullptr, nullptr, &passing);
            write_file(station.dir + "/summary", passing.summary);
            std::fflush(nullptr);
            _exit(status);
        }
        if (child < 0)
            return 2;
        children.push_back(child);
    }
    int status = 0;
    bool pictured = args.screenshot.empty();
    long long picture_at = now_ms() + args.seconds * 1000LL;
    for (std::size_t ended = 0; ended < children.size();) {
        read_output(*serve, 100);
        if (browser->proc.pid > 0)
            read_output(browser->proc, 0);
        if (!pictured && now_ms() >= picture_at && interrupted == 0) {
            pictured = true;
            if (!screenshot(*browser, args.screenshot))
                status = 2;
        }
        for (pid_t &child : children) {
            int child_status = 0;
            if (child > 0 && waitpid(child, &child_status, WNOHANG) == child) {
                child = 0;
                ++ended;
                if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
                    status = 2;
            }
        }
    }
    for (int number = 0; number < args.stations; ++number) {
        std::string summary =
            read_file(args.dir + "/" + station_id(args, number).name + "/summary");
        if (!summary.empty())
            std::printf("%s\n", summary.c_str());
    }
    std::fflush(stdout);
    return status;
}

void remove_tree(const std::string &dir) {
    SimDevice folder;
    folder.dir = dir;
    remove_device(folder);
}

} // namespace

int main(int argc, char **argv) {
    LineArgs args;
    if (int status = parse_args(argc, argv, &args); status >= 0)
        return status;
    if (geteuid() != 0) {
        std::fprintf(stderr, "line_demo: runs as root (the station runs in namespaces of its "
                             "own, as in the tests)\n");
        return 2;
    }
    bool throwaway = args.dir.empty();
    SimDevice station = throwaway ? make_device() : SimDevice{};
    if (throwaway)
        args.dir = station.dir;
    else if (mkdir(args.dir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "line_demo: can't make %s: %s\n", args.dir.c_str(),
                     std::strerror(errno));
        return 2;
    }
    station.dir = args.dir;
    struct sigaction stop = {};
    stop.sa_handler = on_signal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // Enough keys for every board the hub could put in: none takes under a second.
    int status = 2;
    Running serve;
    std::string url;
    machine_network = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (make_pool(args, args.boards * (args.seconds + 1)) && enroll_stations(args) &&
        start_serve(args, &serve, &url)) {
        std::fprintf(stderr,
                     "line_demo: %d fixtures for %d s, %d %s; board %d refuses to store, board "
                     "%d never answers\n",
                     args.boards, args.seconds, args.stations,
                     args.stations == 1 ? "station" : "stations", REFUSING_BOARD, SILENT_BOARD);
        Browser browser;
        if (!args.screenshot.empty())
            browser = open_browser(args, url);
        Passing passing;
        status = args.stations == 1 ? rehearse(args, 0, station, &serve, &browser, &passing)
                                    : rehearse_stations(args, &serve, &browser);
        if (browser.commands >= 0) {
            close(browser.commands); // the end of its commands: it closes the browser
            finish_program(browser.proc, 0, 30000);
        }
    }
    if (serve.pid > 0)
        finish_program(serve, SIGTERM, 10000);

    if (throwaway)
        remove_tree(args.dir);
    else
        unlink((args.dir + "/browser_commands").c_str());
    return status;
}
