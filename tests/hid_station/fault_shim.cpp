// A stand-in for the station's tests, preloaded into the real, unmodified hid_station: the Nth
// statement step of SQLite (sqlite3_step) or the Nth libpq call that runs or reads a statement
// (PQexec, PQexecParams, PQexecPrepared, PQgetResult) fails, as a disk or a server failing at that
// moment would; N from STATION_FAULT_AT, counted over the program's own calls of both kinds in the
// order they come (not those the libraries make of themselves). The
// failure is told once, as one line in the file STATION_FAULT_TOLD, so that a test knows it came.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

std::atomic<long> calls{0};

// Whether the call comes from inside the library itself (SQLite reading its schema, libpq's
// PQexec reading its results): those are the library's own work, not the program's calls.
bool from_within(void *caller, const char *library) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, library) != nullptr;
}

// Whether this call is the one to fail (then told).
bool fails_now(const char *what, const char *statement = "") {
    const char *at = std::getenv("STATION_FAULT_AT");
    if (at == nullptr || ++calls != std::atol(at))
        return false;
    if (const char *told = std::getenv("STATION_FAULT_TOLD")) {
        if (FILE *file = std::fopen(told, "a")) {
            std::fprintf(file, "%s %ld %s\n", what, calls.load(), statement);
            std::fclose(file);
        }
    }
    return true;
}

template <typename F> F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int sqlite3_step(sqlite3_stmt *statement) {
    static auto real = next<int (*)(sqlite3_stmt *)>("sqlite3_step");
    if (from_within(__builtin_return_address(0), "libsqlite3"))
        return real(statement);
    const char *sql = sqlite3_sql(statement);
    return fails_now("sqlite3_step", sql != nullptr ? sql : "") ? SQLITE_IOERR : real(statement);
}

PGresult *PQexec(PGconn *conn, const char *query) {
    static auto real = next<PGresult *(*)(PGconn *, const char *)>("PQexec");
    return fails_now("PQexec", query) ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR)
                                      : real(conn, query);
}

PGresult *PQexecParams(PGconn *conn, const char *command, int n, const Oid *types,
                       const char *const *values, const int *lengths, const int *formats,
                       int result_format) {
    static auto real =
        next<PGresult *(*)(PGconn *, const char *, int, const Oid *, const char *const *,
                           const int *, const int *, int)>("PQexecParams");
    return fails_now("PQexecParams", command)
               ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR)
               : real(conn, command, n, types, values, lengths, formats, result_format);
}

PGresult *PQexecPrepared(PGconn *conn, const char *name, int n, const char *const *values,
                         const int *lengths, const int *formats, int result_format) {
    static auto real = next<PGresult *(*)(PGconn *, const char *, int, const char *const *,
                                          const int *, const int *, int)>("PQexecPrepared");
    return fails_now("PQexecPrepared")
               ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR)
               : real(conn, name, n, values, lengths, formats, result_format);
}

// A result read: the server's is dropped and a failure given in its place.
PGresult *PQgetResult(PGconn *conn) {
    static auto real = next<PGresult *(*)(PGconn *)>("PQgetResult");
    PGresult *result = real(conn);
    if (result == nullptr || from_within(__builtin_return_address(0), "libpq") ||
        !fails_now("PQgetResult"))
        return result;
    PQclear(result);
    return PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR);
}
}
