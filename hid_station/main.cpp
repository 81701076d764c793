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
#include <vector>

// "1 key", "2 keys".
static const char *keys_word(long long count) {
    return count == 1 ? "key" : "keys";
}

// Imports the file as a batch, its number alone on the last line for a script to read; or only
// checks it.
static int import_keys(KeyStore *store, const PoolSecret *secret, const StationArgs *args) {
    char now[32];
    utc_now(now, sizeof now);
    long long batch = 0;
    long long keys =
        import_key_file(store, secret, args->key_file,
                        args->sealed ? KeyForm::SEALED : KeyForm::HEX, args->check, now, &batch);
    if (keys < 0)
        return STATION_FAILED;
    if (args->check)
        std::printf("%s: %lld %s, all good\n", args->key_file, keys, keys_word(keys));
    else
        std::printf("imported %lld %s as batch %lld\n%lld\n", keys, keys_word(keys), batch, batch);
    return STATION_DONE;
}

static int retire_batch(KeyStore *store, const StationArgs *args, const Actor *actor) {
    char now[32];
    utc_now(now, sizeof now);
    long long keys = store_retire(store, args->batch, actor, now);
    if (keys < 0)
        return STATION_FAILED;
    std::printf("retired batch %lld: %lld free %s taken out of use\n", args->batch, keys,
                keys_word(keys));
    return STATION_DONE;
}

// The pool's counts as they always were (scripts read them), then a line a batch.
static int show_status(KeyStore *store) {
    PoolStatus status;
    std::vector<BatchStatus> batches;
    if (store_status(store, &status) != 0 || store_batches(store, &batches) != 0)
        return STATION_FAILED;
    std::printf("keys free: %lld\nkeys assigned: %lld\nkeys stored: %lld\n"
                "devices provisioned: %lld\nfailures: %lld\n",
                status.free, status.assigned, status.stored, status.devices, status.failures);
    for (const BatchStatus &batch : batches) {
        std::printf("batch %lld: %lld free, %lld bound, %lld stored", batch.id, batch.free,
                    batch.assigned, batch.stored);
        if (!batch.retired_at.empty())
            std::printf(", %lld retired at %s", batch.retired, batch.retired_at.c_str());
        std::printf("; imported at %s%s%s\n", batch.imported_at.c_str(),
                    batch.source.empty() ? "" : " from ", batch.source.c_str());
    }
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
        return serve_dashboard(store, args);
    case StationCommand::RETIRE:
        return retire_batch(store, args, actor);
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
        std::fputs(station_usage(args.help_for).c_str(), stdout);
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
