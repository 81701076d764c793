// The signed export: the record as JSON lines (jansson), written from the database and read back
// to be checked offline, with no database code: the pool, each station with its public key,
// every signed row with its place in its station's chain and signature, and the rows from before
// signing as unsigned history.
#pragma once

#include "record/journal/chain_check.h"
#include "record/store.h"

#include <cstdio>

// One line of a signed export, as read.
enum class ExportKind { POOL, STATION, UNSIGNED, ROW };
struct ExportLine {
    ExportKind kind = ExportKind::ROW;
    std::string public_key;  // POOL
    std::string signing_key; // POOL: the pool's signing key; "" in an export made before it
    StationRecord station;   // STATION
    JournalRow row;          // UNSIGNED, ROW
};

// Reads one line of a signed export (without its end of line): every field there with the type
// an export gives it, and no other. Returns nullptr, or why it is not such a line.
const char *parse_export_line(const char *text, std::size_t size, ExportLine *line);

// How an export is read: an older one, its rows into check->older; a first look, its pool's
// signing key, stations and enrolments into check; or its rows, checked in check's slices.
enum class ReadMode { OLDER, PREPARE, ROWS };
// Reads a signed export line by line, as mode says. What is not an export is refused whole, with
// the reason. Returns 0, or -1 (printed).
int read_export(const char *path, Check *check, ReadMode mode);
// Reads a checkpoint (hid_station heads) into check's heads and keys. Returns 1, 0 when the file
// is no checkpoint (nothing read), or -1 (printed).
int read_checkpoint(const char *path, Check *check);
// Reads what verify --against names: a checkpoint, or an older export. Returns 0, or -1 (printed).
int read_older(const char *path, Check *check);

// Each writes one line of the export: the pool, a station, a row (type "row"; "unsigned" for
// one from before signing). Returns 0, or an errno.
int export_pool(FILE *out, const char *public_key, const char *signing_key);
int export_station(FILE *out, const StationRecord &station);
int export_row(FILE *out, const char *type, const JournalRow &row);
