// hid_station: gives every chip a key of its own from a pool, once, and keeps the record of
// which chip got which key, when and where.
#include "host_session.h"
#include "key_file.h"
#include "key_store.h"
#include "provision.h"
#include "serve.h"
#include "station_args.h"
#include "status_query.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

static void print_help() {
    std::puts(
        "usage: hid_station [--db DB] [--station NAME] [--secret-key FILE] COMMAND\n"
        "\n"
        "  init                create the database\n"
        "  import FILE         add keys: one a line, hexadecimal, 1 to 510 bytes each; any bad\n"
        "                      line or a key already in the pool refuses the whole file\n"
        "      [--sealed]      each line a sealed box of a key, made with public-key's key\n"
        "  provision           give the connected device its chip's key and store it there\n"
        "      [-d PATH] [--usb-id VVVV:PPPP] [--timeout SECONDS]   as hid_host takes them\n"
        "  run                 provision every device plugged in, many at once, until stopped\n"
        "      [--usb-id VVVV:PPPP] [--timeout SECONDS] [--json]   --json: a JSON object a line\n"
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
        "  --secret-key FILE   the pool's secret key (default station.key)\n"
        "\n"
        "exit status: 0 done; 1 the agent did not store the key; 2 any other failure;\n"
        "3 no free key left");
}

static int import_keys(KeyStore *store, const char *path) {
    std::vector<std::string> keys;
    std::vector<int> lines;
    int status = read_key_file(path, &keys, &lines);
    char now[32];
    utc_now(now, sizeof now);
    if (status == 0)
        status = store_import(store, path, keys, lines, now);
    if (status == 0)
        std::printf("imported %zu keys\n", keys.size());
    for (std::string &key : keys)
        explicit_bzero(key.data(), key.size());
    return status == 0 ? STATION_DONE : STATION_FAILED;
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

static int run_command(KeyStore *store, const StationArgs *args, const char *station) {
    switch (args->command) {
    case StationCommand::INIT:
        if (store_init(store) != 0 || status_prepare(store) != 0)
            return STATION_FAILED;
        std::printf("database ready: %s\n", args->db);
        return STATION_DONE;
    case StationCommand::IMPORT:
        return import_keys(store, args->key_file);
    case StationCommand::PROVISION:
        return provision_device(store, args, station);
    case StationCommand::STATUS:
        return show_status(store);
    case StationCommand::SERVE:
        return serve_dashboard(store, args->listen);
    default:
        return store_export(store, stdout) == 0 ? STATION_DONE : STATION_FAILED;
    }
}

int main(int argc, char **argv) {
    host_program = "hid_station";
    StationArgs args;
    const char *error = nullptr;
    if (parse_station_args(argc, argv, &args, &error) != 0) {
        std::fprintf(stderr, "hid_station: %s (see hid_station --help)\n", error);
        return STATION_FAILED;
    }
    if (args.command == StationCommand::HELP) {
        print_help();
        return STATION_DONE;
    }
    if (args.command == StationCommand::RUN || args.command == StationCommand::PUBLIC_KEY) {
        std::fputs("hid_station: this command is not built yet\n", stderr);
        return STATION_FAILED;
    }
    char host_name[256] = "station";
    if (args.station == nullptr && gethostname(host_name, sizeof host_name - 1) != 0)
        std::strcpy(host_name, "station");
    const char *station = args.station != nullptr ? args.station : host_name;

    KeyStore store;
    if (store_open(args.db, args.command == StationCommand::INIT, &store) != 0)
        return STATION_FAILED;
    int status = run_command(&store, &args, station);
    store_close(&store);
    return status;
}
