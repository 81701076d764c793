// Inside the record: the journal's rows, signed and chained (keys/chain.h), as the record's parts
// write and read them: the row's columns, the one reader of a row, the last row's read and the
// row's insert written once (the journal and the lease's upload share them), and the chain's
// writes.
#pragma once

#include "keys/chain.h"
#include "record/database/runner.h"

#include <array>

namespace store_db {

// A journal row's values in JOURNAL_ROW_COLUMNS' order: at, station, slot, chip_id, key_number,
// event, message, batch, seq, prev_hash, signature.
inline constexpr int JOURNAL_ROW_VALUES = 11;
inline constexpr char JOURNAL_ROW_COLUMNS[] =
    "at, station, slot, chip_id, key_number, event, message, batch, seq, prev_hash, signature";
std::array<Value, JOURNAL_ROW_VALUES> row_values(const JournalRow &row);

// A station's last row in its chain, read with these columns (the row with the highest seq of
// the station's) starting at column first. A statement that reads it on its way lets the
// station know its chain without a round trip of its own (chain_seed).
inline constexpr char LAST_ROW_COLUMNS[] =
    "seq, prev_hash, at, event, slot, chip_id, key_number, batch, message, signature";
JournalRow last_row_of(const Rows *rows, int first, const char *station);
// The station's chain, when not known yet, starts after last (nullptr: the station has no row).
// A row read while another of the process's writes was on its way is harmless: the write after
// it then finds its place taken and reads the chain again.
void chain_seed(const char *station, const JournalRow *last);

// The hash a station's chain ends with at its last row (last, as read with its signature), as
// the next row's prev would be: of form 2 when its signature holds so by the station's key
// (station_key, hexadecimal) and the pool's key this process names, else of form 1.
std::string chain_head_hash(const JournalRow &last, const std::string &station_key);

// A row of the actor's: its station, the time, event and slot, the rest empty.
JournalRow actor_row(const Actor *actor, const char *now, const char *event);

// Each station's rows are a chain: a row's seq and prev follow the station's row before, and the
// actor's signer signs it. A write holds the station's chain from the first row it adds until
// it is on record or failed. The chain's last row on record is read when not known: on SQLite at
// each write, inside its transaction (whose write lock keeps it so); on PostgreSQL once, and
// again after a write that failed.

// Writes the rows as the chain's next, in one statement outside a transaction (a PostgreSQL
// station that writes rows under the same name elsewhere at the same moment makes the statement
// try again after it). sql (the insert, or a statement that writes a row with something else)
// takes lead, then each row's values. Returns the rows the statement changed (those of the
// journal: count when all are written), or -1 (printed).
long long journal_write(KeyStore *store, const Actor *actor, const Sql &sql,
                        std::initializer_list<Value> lead, JournalRow *rows, int count);
// Writes one row so. Returns 0, or -1 (printed).
int journal_row(KeyStore *store, const Actor *actor, JournalRow *row);
// Ends the transaction begun with the actor's row: written and committed when ok, else (or when
// the row can't be written) rolled back. Returns 0, or -1 (printed).
int commit_with_row(KeyStore *store, const Actor *actor, JournalRow *row, bool ok);

// How the record of the actor's chain in store stands against the head the station kept of what
// it wrote (beside its secret key file), read as a look of its own: HEAD_HOLDS (or no head kept),
// HEAD_BEYOND (the record lacks rows the station wrote: it ends at *record_seq, the station wrote
// up to *head_seq), HEAD_OTHER (the record's row at the head is not the one the station wrote),
// or -1 (printed).
enum { HEAD_HOLDS = 0, HEAD_BEYOND = 1, HEAD_OTHER = 2 };
int chain_against_head(KeyStore *store, const Actor *actor, long long *record_seq,
                       long long *head_seq);

// The station $1's last row in its chain, read with some columns: "SELECT COLUMNS" then this.
inline constexpr char LAST_ROW_OF_STATION[] =
    " FROM journal WHERE station = $1 AND seq IS NOT NULL ORDER BY seq DESC LIMIT 1";
// A row written with its values in JOURNAL_ROW_COLUMNS' order.
inline constexpr auto JOURNAL_INSERT = sql_join("INSERT INTO journal (", JOURNAL_ROW_COLUMNS,
                                                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
                                                " $10, $11)");

} // namespace store_db
