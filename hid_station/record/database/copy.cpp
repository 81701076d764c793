// Bulk writes: PostgreSQL's COPY streams rows without a round trip each; SQLite inserts them one
// by one with one prepared statement.
#include "record/database/engines.h"

#include "messages.h"

#include <cstdlib>
#include <cstring>

namespace store_db {

// --- bulk writes: PostgreSQL's COPY, or one prepared SQLite insert ---

static void copy_flush(KeyStore *store, BulkWrite *bulk, bool *ok) {
    // After a failure nothing more is sent, yet used still goes back to 0: copy_put makes room
    // only by flushing, so a buffer left full would be written past its end.
    if (*ok && bulk->used > 0 && PQputCopyData(store->pg, bulk->buffer, bulk->used) != 1) {
        print_db_error(store, "streaming rows");
        *ok = false;
    }
    bulk->used = 0;
}

static void copy_put(KeyStore *store, BulkWrite *bulk, const char *bytes, std::size_t size,
                     bool *ok) {
    for (std::size_t i = 0; i < size; ++i) {
        // Room is checked before each byte, so a long row may be split over several flushes; COPY
        // does not need a piece to end where a row does.
        if (bulk->used == static_cast<int>(sizeof bulk->buffer))
            copy_flush(store, bulk, ok);
        bulk->buffer[bulk->used++] = bytes[i];
    }
}

// One value in COPY's text form: \N for NULL, bytes as \\x and hexadecimal, text escaped.
static void copy_value(KeyStore *store, BulkWrite *bulk, const Value &value, bool *ok) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    char number[24];
    switch (value.kind) {
    case Value::NUL:
        copy_put(store, bulk, "\\N", 2, ok);
        break;
    case Value::INTEGER:
        // The digits are in number before copy_put starts, since arguments are evaluated before
        // the call. The longest, -9223372036854775808, takes 20 characters and the terminator.
        copy_put(
            store, bulk, number,
            static_cast<std::size_t>(std::snprintf(number, sizeof number, "%lld", value.integer)),
            ok);
        break;
    case Value::BLOB:
        // Three characters go out: two backslashes and x. COPY's unescaping turns the pair into
        // one, and bytea's input then sees \x; a byte 0x3f follows as 3f.
        copy_put(store, bulk, "\\\\x", 3, ok);
        for (int i = 0; i < value.size; ++i) {
            char pair[2] = {DIGITS[value.bytes[i] >> 4], DIGITS[value.bytes[i] & 0xf]};
            copy_put(store, bulk, pair, 2, ok);
        }
        break;
    case Value::TEXT:
        for (const char *c = value.text; *c != '\0'; ++c) {
            // A raw tab or newline would end the column or the row. Escaping the backslash also
            // keeps a text that reads \N from arriving as NULL.
            const char *escaped = *c == '\\'   ? "\\\\"
                                  : *c == '\t' ? "\\t"
                                  : *c == '\n' ? "\\n"
                                  : *c == '\r' ? "\\r"
                                               : nullptr;
            copy_put(store, bulk, escaped != nullptr ? escaped : c, escaped != nullptr ? 2 : 1, ok);
        }
        break;
    }
}

int bulk_start(KeyStore *store, const Sql &sql, BulkWrite *bulk) {
    bulk->used = 0;
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_prepare_v2(store->lite, text.c_str(), -1, &bulk->insert, nullptr) == SQLITE_OK)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    // From PGRES_COPY_IN on, the connection takes only row data until bulk_end, so no other
    // statement may run on it in between.
    PGresult *result = PQexec(store->pg, sql.postgres);
    bool ok = PQresultStatus(result) == PGRES_COPY_IN;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

int bulk_row(KeyStore *store, const Sql &sql, BulkWrite *bulk, Values values) {
    if (store->engine == Engine::SQLITE) {
        int index = 1;
        for (const Value &value : values)
            bind_sqlite(bulk->insert, index++, value);
        int step = sqlite3_step(bulk->insert);
        sqlite3_reset(bulk->insert);
        if (step == SQLITE_DONE)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    bool ok = true;
    bool first = true;
    for (const Value &value : values) {
        if (!first)
            copy_put(store, bulk, "\t", 1, &ok);
        first = false;
        copy_value(store, bulk, value, &ok);
    }
    copy_put(store, bulk, "\n", 1, &ok);
    // 0 means the row is in the buffer or handed to libpq; a value the server refuses comes to
    // light in bulk_end.
    return ok ? 0 : -1;
}

int bulk_end(KeyStore *store, const Sql &sql, BulkWrite *bulk, long long rows, bool abandon) {
    if (store->engine == Engine::SQLITE) {
        sqlite3_finalize(bulk->insert);
        bulk->insert = nullptr;
        return abandon ? -1 : 0;
    }
    bool ok = true;
    if (!abandon)
        copy_flush(store, bulk, &ok);
    bulk->used = 0;
    // An error text makes the server fail the COPY, so none of its rows stay. It is sent after a
    // failed flush too, as the connection must leave copy mode either way.
    bool ended = PQputCopyEnd(store->pg, abandon || !ok ? "given up" : nullptr) == 1;
    PGresult *result = PQgetResult(store->pg);
    ok = ok && ended && !abandon && PQresultStatus(result) == PGRES_COMMAND_OK;
    if (ok && std::strtoll(PQcmdTuples(result), nullptr, 10) != rows) {
        print_error("%s: %s rows arrived of %lld", sql.step, PQcmdTuples(result), rows);
        ok = false;
    } else if (!ok && !abandon) {
        print_db_error(store, sql.step, result);
    }
    PQclear(result);
    // libpq takes the next statement only after PQgetResult has returned nullptr.
    while ((result = PQgetResult(store->pg)) != nullptr)
        PQclear(result);
    return ok ? 0 : -1;
}

} // namespace store_db
