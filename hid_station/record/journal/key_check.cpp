// A key is a chip's once: what the keys table says of each bound key, checked against the signed
// `bound` rows. Both reads go along the journal's (key_number, event) index.
#include "record/journal/key_check.h"

#include "common/station_name.h"
#include "record/database/runner.h"

#include <cstdarg>
#include <cstdio>

using namespace store_db;

namespace {

// The keys that signed rows bind to more than one chip: the key, two of its chips.
constexpr Sql KEYS_BOUND_TWICE = {
    "reading the keys bound twice",
    "SELECT key_number, min(chip_id), max(chip_id) FROM journal"
    " WHERE event = 'bound' AND seq IS NOT NULL AND key_number IS NOT NULL"
    " GROUP BY key_number HAVING min(chip_id) <> max(chip_id) ORDER BY key_number"};
// The keys whose row disagrees with a signed binding: the key, its state and chip in the table
// ('' for none), the chip the binding names. A key bound once is on that chip (assigned or
// stored), set aside from it or wasted; never free, leased or retired again, never on another.
constexpr Sql KEYS_OFF_RECORD = {
    "reading the keys against their bindings",
    "SELECT DISTINCT k.number, k.state, coalesce(k.chip_id, ''), j.chip_id"
    " FROM keys k JOIN journal j ON j.key_number = k.number AND j.event = 'bound'"
    " AND j.seq IS NOT NULL"
    " WHERE k.state IN ('free', 'leased', 'retired')"
    " OR (k.chip_id IS NOT NULL AND k.chip_id <> j.chip_id)"
    " ORDER BY k.number, j.chip_id"};

// (What the record holds is shown escaped: the line's role writes these columns.)
[[gnu::format(printf, 3, 4)]] void tell_key(Check *check, long long number, const char *format,
                                            ...) {
    if (++check->bad > MAX_TOLD || check->quiet)
        return;
    std::printf("key %lld: ", number);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

} // namespace

int check_keys(KeyStore *store, Check *check) {
    Rows twice = run(store, KEYS_BOUND_TWICE);
    while (next_row(store, &twice))
        tell_key(check, integer(&twice, 0), "bound to two chips, %s and %s",
                 shown_name(text(&twice, 1)).c_str(), shown_name(text(&twice, 2)).c_str());
    if (!finish(&twice))
        return -1;
    Rows off = run(store, KEYS_OFF_RECORD);
    while (next_row(store, &off)) {
        std::string state = text(&off, 1), chip = text(&off, 2);
        std::string bound_to = shown_name(text(&off, 3));
        if (chip.empty())
            tell_key(check, integer(&off, 0), "%s in the keys table, but bound to chip %s",
                     shown_name(state).c_str(), bound_to.c_str());
        else
            tell_key(check, integer(&off, 0), "on chip %s in the keys table, but bound to chip %s",
                     shown_name(chip).c_str(), bound_to.c_str());
    }
    return finish(&off) ? 0 : -1;
}
