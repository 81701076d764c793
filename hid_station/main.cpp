// hid_station: gives every chip a key of its own from a pool, once, and keeps the record of
// which chip got which key, when and where.
#include "common/clock.h"
#include "dashboard/serve.h"
#include "keys/key_file.h"
#include "keys/seal.h"
#include "keys/secret_memory.h"
#include "keys/token.h"
#include "line/provision.h"
#include "line/run.h"
#include "messages.h"
#include "record/store.h"
#include "station_args.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static void print_help() {
    std::puts(
        "usage: hid_station [--db DB] [--station NAME] [--secret-key FILE] [--token URI] COMMAND\n"
        "\n"
        "  init                create the pool (and its secret key file, when there is none),\n"
        "                      or seal the keys of a pool an older hid_station kept in the clear\n"
        "  import FILE         add keys: one a line, hexadecimal, 1 to 510 bytes each; any bad\n"
        "                      line or a key already in the pool refuses the whole file\n"
        "      [--sealed]      each line a key sealed to the pool's public key (crypto_box_seal)\n"
        "  provision           give the connected device its chip's key and store it there\n"
        "      [-d PATH] [--usb-id VVVV:PPPP] [--timeout SECONDS]   as hid_host takes them\n"
        "  run                 provision each device present and each one plugged in, all at\n"
        "                      once, once per plug; one line per event; SIGINT or SIGTERM\n"
        "                      stops after the devices in progress\n"
        "      [--usb-id VVVV:PPPP] [--timeout SECONDS] [--json]   --json: one JSON object a line\n"
        "  status              keys free, assigned, stored; devices provisioned; failures\n"
        "  export              the record as CSV (never the keys)\n"
        "  public-key          the pool's public key, for a key supplier to seal keys to\n"
        "  serve               the line's dashboard: a web page of the pool, each station's\n"
        "      [--listen ADDRESS:PORT]   devices per hour, each slot and the failures\n"
        "                      (default 127.0.0.1:8080: this PC only)\n"
        "\n"
        "  --db DB             an SQLite file (default station.db), or a postgresql:// URL for\n"
        "                      stations that share one pool (password in ~/.pgpass, not the URL)\n"
        "  --station NAME      this station's name on the record (default: the host name)\n"
        "  --secret-key FILE   the pool's secret key (default station.key); every station of\n"
        "                      the pool has a copy, readable by its owner only\n"
        "  --token URI         the PKCS#11 token that keeps the secret key: FILE holds it\n"
        "                      wrapped by a key that never leaves the token (pkcs11:token=...\n"
        "                      ?module-path=...&pin-source=file:...)\n"
        "\n"
        "exit status: 0 done; 1 the agent did not store the key; 2 any other failure;\n"
        "3 no free key left");
}

static int import_keys(KeyStore *store, const PoolSecret *secret, const StationArgs *args) {
    char now[32];
    utc_now(now, sizeof now);
    long long keys = import_key_file(store, secret, args->key_file,
                                     args->sealed ? KeyForm::SEALED : KeyForm::HEX, now);
    if (keys < 0)
        return STATION_FAILED;
    std::printf("imported %lld keys\n", keys);
    return STATION_DONE;
}

static int show_status(KeyStore *store) {
    PoolStatus status;
    if (store_status(store, &status) != 0)
        return STATION_FAILED;
    std::printf("keys free: %lld\nkeys assigned: %lld\nkeys stored: %lld\n"
                "devices provisioned: %lld\nfailures: %lld\n",
                status.free, status.assigned, status.stored, status.devices, status.failures);
    return STATION_DONE;
}

static int run_command(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                       const Actor *actor) {
    char now[32];
    utc_now(now, sizeof now);
    switch (args->command) {
    case StationCommand::INIT:
        if (store_init(store, args->secret_key, now) != 0)
            return STATION_FAILED;
        std::printf("database ready: %s\n", store->name);
        return STATION_DONE;
    case StationCommand::IMPORT:
        return import_keys(store, secret, args);
    case StationCommand::PROVISION:
        return provision_device(store, secret, args, actor);
    case StationCommand::RUN:
        // This connection only showed that the database is there: each worker opens its own.
        store_close(store);
        return run_station(args, secret, actor->station);
    case StationCommand::STATUS:
        return show_status(store);
    case StationCommand::PUBLIC_KEY:
        std::printf("%s\n", store->public_key);
        return STATION_DONE;
    case StationCommand::SERVE:
        return serve_dashboard(store, args->listen);
    default:
        return store_export(store, stdout) == 0 ? STATION_DONE : STATION_FAILED;
    }
}

// Whether the command opens keys or seals them: then it needs the pool's secret key.
static bool needs_secret(StationCommand command) {
    return command == StationCommand::IMPORT || command == StationCommand::PROVISION ||
           command == StationCommand::RUN;
}

// Whatever a command printed reached its standard output, or it fails: a full disk or a reader
// gone is not a success.
static int check_output(int status) {
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (written || status != STATION_DONE)
        return status;
    print_error("can't write the output: %s", std::strerror(errno));
    return STATION_FAILED;
}

int main(int argc, char **argv) {
    program_name = "hid_station";
    // A reader gone is an error of the write, told and handled, not a signal that kills the
    // station mid-store.
    std::signal(SIGPIPE, SIG_IGN);
    StationArgs args;
    const char *error = nullptr;
    if (parse_station_args(argc, argv, &args, &error) != 0) {
        print_error("%s (see hid_station --help)", error);
        return STATION_FAILED;
    }
    if (args.command == StationCommand::HELP) {
        print_help();
        return check_output(STATION_DONE);
    }
    char host_name[256] = "station";
    if (args.station == nullptr && gethostname(host_name, sizeof host_name - 1) != 0)
        std::strcpy(host_name, "station");
    const char *station = args.station != nullptr ? args.station : host_name;

    const Actor actor = {station, nullptr};

    if (seal_start() != 0)
        return STATION_FAILED;
    // From the start of a command that holds the pool's secret, nothing of memory leaves the
    // process; and a station whose token does not open goes no further.
    bool holds_secret = needs_secret(args.command) || args.command == StationCommand::INIT;
    if (holds_secret && keep_memory_private() != 0)
        return STATION_FAILED;
    if (holds_secret && args.token != nullptr && token_open(args.token) != 0)
        return STATION_FAILED;
    PoolSecret *secret = holds_secret ? pool_secret_new() : nullptr;
    KeyStore store;
    int status = holds_secret && secret == nullptr ? STATION_FAILED : STATION_DONE;
    if (status == STATION_DONE &&
        store_open(args.db, args.command == StationCommand::INIT, &store) != 0)
        status = STATION_FAILED;
    if (status != STATION_DONE) {
        pool_secret_free(secret);
        token_close();
        return status;
    }
    // A station without the pool's secret key goes no further: nothing bound, nothing sent.
    if (needs_secret(args.command) &&
        seal_read_pool_secret(args.secret_key, store.public_key, secret) != 0)
        status = STATION_FAILED;
    if (status == STATION_DONE)
        status = run_command(&store, secret, &args, &actor);
    pool_secret_free(secret);
    token_close();
    store_close(&store);
    return check_output(status);
}
