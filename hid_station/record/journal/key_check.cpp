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

// The keys whose state in the table the journal's rows deny, with what each row says: set aside
// by a signed row (for good) yet not so; stored on a chip that no row stored it on; assigned
// though a signed row stored it; retired with no row retiring its batch; wasted though never
// bound. (Rows of the unsigned history count where a row's being there is what is asked: a pool
// that began before signing stored its first keys in them.) A key set aside in the table with no
// row saying so is no key given twice, and is left to the holder: the pool takes leased keys back
// so (release --station, revoke).
constexpr char KEYS_STATE_OFF_RECORD_TEXT[] =
    "SELECT k.number, k.state, coalesce(k.chip_id, ''), 'set aside by a signed row' FROM keys k"
    " WHERE k.state NOT IN ('set_aside', 'wasted') AND EXISTS (SELECT 1 FROM journal j"
    " WHERE j.key_number = k.number AND j.event = 'set_aside' AND j.seq IS NOT NULL)"
    " UNION ALL SELECT k.number, k.state, k.chip_id, 'no row stored it on that chip' FROM keys k"
    " WHERE k.state = 'stored' AND NOT EXISTS (SELECT 1 FROM journal j"
    " WHERE j.key_number = k.number AND j.event = 'stored' AND j.chip_id = k.chip_id)"
    " UNION ALL SELECT k.number, k.state, k.chip_id, 'a signed row stored it' FROM keys k"
    " WHERE k.state = 'assigned' AND EXISTS (SELECT 1 FROM journal j WHERE j.key_number ="
    " k.number AND j.event = 'stored' AND j.chip_id = k.chip_id AND j.seq IS NOT NULL)"
    " UNION ALL SELECT k.number, k.state, '', 'no row retired its batch' FROM keys k"
    " WHERE k.state = 'retired' AND NOT EXISTS (SELECT 1 FROM journal j"
    " WHERE j.event = 'retired' AND j.batch = k.envelope)"
    " UNION ALL SELECT k.number, k.state, '', 'no row bound it' FROM keys k"
    " WHERE k.state = 'wasted' AND NOT EXISTS (SELECT 1 FROM journal j"
    " WHERE j.key_number = k.number AND j.event = 'bound')"
    " ORDER BY 1";
constexpr Sql KEYS_STATE_OFF_RECORD = {"reading the keys' states against the journal",
                                       KEYS_STATE_OFF_RECORD_TEXT};
// The chips that signed rows give more than one key, each binding in the journal's order: its
// key, the station that bound it, the key's state in the table, and whether a signed row set that
// key aside from that chip after the binding (its row's id, 0 for none).
constexpr Sql CHIPS_BOUND_AGAIN = {
    "reading the chips given more than one key",
    "SELECT j.chip_id, j.key_number, j.station, j.id, coalesce(k.state, ''),"
    " coalesce((SELECT min(s.id) FROM journal s WHERE s.key_number = j.key_number"
    " AND s.event = 'set_aside' AND s.seq IS NOT NULL AND s.chip_id = j.chip_id"
    " AND s.id > j.id), 0)"
    " FROM journal j LEFT JOIN keys k ON k.number = j.key_number"
    " WHERE j.event = 'bound' AND j.seq IS NOT NULL AND j.chip_id IN (SELECT chip_id FROM journal"
    " WHERE event = 'bound' AND seq IS NOT NULL AND key_number IS NOT NULL GROUP BY chip_id"
    " HAVING count(DISTINCT key_number) > 1)"
    " ORDER BY j.chip_id, j.id"};

// One binding of a chip given more than one key.
struct Binding {
    std::string chip, station, state;
    long long key = 0, id = 0, set_aside = 0;
};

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

[[gnu::format(printf, 2, 3)]] void tell(Check *check, const char *format, ...) {
    if (++check->bad > MAX_TOLD || check->quiet)
        return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// A chip's bindings, in the journal's order: each key after the first needs the one before it
// set aside from the chip by a signed row before it was bound; or, for a chip two stations bound
// during one outage of a lease, one of the two wasted (the second binding uploaded), each bound
// by its own station. Anything else gave the chip a second key behind the stations' backs (its
// first made free, or taken off it, in the table).
void check_chip(Check *check, const std::vector<Binding> &bindings) {
    const Binding *before = nullptr;
    for (const Binding &binding : bindings) {
        if (before != nullptr && binding.key == before->key)
            continue;
        bool set_aside =
            before != nullptr && before->set_aside != 0 && before->set_aside < binding.id;
        bool wasted = before != nullptr &&
                      (binding.state == "wasted" || before->state == "wasted") &&
                      binding.station != before->station;
        if (before != nullptr && !set_aside && !wasted)
            tell(check, "chip %s: given key %lld after key %lld, without a set-aside between",
                 shown_name(binding.chip).c_str(), binding.key, before->key);
        before = &binding;
    }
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
    if (!finish(&off))
        return -1;
    Rows states = run(store, KEYS_STATE_OFF_RECORD);
    while (next_row(store, &states)) {
        std::string chip = text(&states, 2);
        std::string where = chip.empty() ? "" : " on chip " + shown_name(chip);
        tell_key(check, integer(&states, 0), "%s%s in the keys table, but %s",
                 shown_name(text(&states, 1)).c_str(), where.c_str(), text(&states, 3).c_str());
    }
    if (!finish(&states))
        return -1;
    Rows again = run(store, CHIPS_BOUND_AGAIN);
    std::vector<Binding> chip;
    while (next_row(store, &again)) {
        Binding binding = {text(&again, 0),    text(&again, 2),    text(&again, 4),
                           integer(&again, 1), integer(&again, 3), integer(&again, 5)};
        if (!chip.empty() && chip.back().chip != binding.chip) {
            check_chip(check, chip);
            chip.clear();
        }
        chip.push_back(binding);
    }
    if (!chip.empty())
        check_chip(check, chip);
    return finish(&again) ? 0 : -1;
}
