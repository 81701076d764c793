// The signed export: the record as JSON lines (jansson), written from the database and read back
// to be checked offline, with no database code: the pool, each station with its public key,
// every signed row with its place in its station's chain and signature, and the rows from before
// signing as unsigned history.
#pragma once

#include "record/journal/chain_check.h"
#include "record/store.h"

#include <cstdio>

// Reads a signed export line by line: its stations into check (unless older) and its rows into
// check's slices, or, for older, into check->older. Returns 0, or -1 (printed).
int read_export(const char *path, Check *check, bool older);

// Each writes one line of the export: the pool, a station, a row (type "row"; "unsigned" for
// one from before signing). Returns 0, or an errno.
int export_pool(FILE *out, const char *public_key);
int export_station(FILE *out, const StationRecord &station);
int export_row(FILE *out, const char *type, const JournalRow &row);
