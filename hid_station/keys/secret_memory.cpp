/*
 * Shuts off core dumps for the process and keeps the pool's secret in libsodium's guarded heap, so
 * plain free() must not release it.
 */
#include "keys/secret_memory.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>

int keep_memory_private() {
    // Soft and hard limit both become 0: an unprivileged process can't raise them again.
    struct rlimit none = {0, 0};
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || setrlimit(RLIMIT_CORE, &none) != 0) {
        print_error("can't keep the process's memory private: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

PoolSecret *pool_secret_new() {
    auto *secret = static_cast<PoolSecret *>(sodium_malloc(sizeof(PoolSecret)));
    if (secret == nullptr) {
        print_error("no guarded memory for the pool's secret: %s", std::strerror(errno));
        return nullptr;
    }
    // sodium_malloc fills new memory with a garbage pattern, not zeros.
    sodium_memzero(secret, sizeof *secret);
    return secret;
}

void pool_secret_free(PoolSecret *secret) {
    sodium_free(secret); // wipes first
}
