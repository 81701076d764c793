// The keys against the signed record: a key is a chip's once. The keys table is the line's to
// change; the journal's `bound` rows are signed by the stations that bound them, so where the two
// disagree the table was changed behind the stations' backs.
#pragma once

#include "record/journal/chain_check.h"
#include "record/store.h"

// Names (as bad, in check) each key that signed `bound` rows give to two chips, and each key
// whose state in the keys table disagrees with them: free, leased or retired although bound, or
// on a chip other than the one its rows bound it to. Returns 0, or -1 (printed: the database
// could not be read).
int check_keys(KeyStore *store, Check *check);
