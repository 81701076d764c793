// A stand-in for station_bench, preloaded into the real hid_station: counts the process's Ed25519
// signature checks (libsodium's crypto_sign_verify_detached) and writes the count, at the
// process's end, into the file VERIFY_COUNT_FILE.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

std::atomic<long> checks{0};

struct Teller {
    ~Teller() {
        if (const char *path = std::getenv("VERIFY_COUNT_FILE")) {
            if (FILE *file = std::fopen(path, "w")) {
                std::fprintf(file, "%ld\n", checks.load());
                std::fclose(file);
            }
        }
    }
} teller;

} // namespace

extern "C" int crypto_sign_verify_detached(const unsigned char *sig, const unsigned char *m,
                                           unsigned long long mlen, const unsigned char *pk) {
    static auto real = reinterpret_cast<int (*)(const unsigned char *, const unsigned char *,
                                                unsigned long long, const unsigned char *)>(
        dlsym(RTLD_NEXT, "crypto_sign_verify_detached"));
    ++checks;
    return real(sig, m, mlen, pk);
}
