// PostgreSQL connections kept from one device to the next.
#include "line/run_inside.h"

#include <pthread.h>
#include <vector>

namespace line_run {

namespace {

// PostgreSQL connections kept from one device to the next, so that a device pays only its own
// statements' round trips. A worker takes one (or opens one) and gives it back when it is still
// sound; one that failed is closed, and the next device opens a new one.
struct Connections {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<KeyStore> idle;
};
Connections connections;

} // namespace

int take_connection(KeyStore *store) {
    pthread_mutex_lock(&connections.lock);
    bool kept = !connections.idle.empty();
    if (kept) {
        *store = connections.idle.back();
        connections.idle.pop_back();
    }
    pthread_mutex_unlock(&connections.lock);
    // With a lease, each device is provisioned from the buffer.
    const char *record = watch.args->buffer != nullptr ? watch.args->buffer : watch.args->db;
    return kept ? 0 : store_open(record, false, store);
}

void give_back(KeyStore *store) {
    if (!store_reusable(store)) {
        store_close(store);
        return;
    }
    pthread_mutex_lock(&connections.lock);
    connections.idle.push_back(*store);
    pthread_mutex_unlock(&connections.lock);
}

void close_connections() {
    for (KeyStore &store : connections.idle)
        store_close(&store);
    connections.idle.clear();
}

} // namespace line_run
