// The keys against the signed record: a key is a chip's once. The keys table is the line's to
// change; the journal's `bound` rows are signed by the stations that bound them, so where the two
// disagree the table was changed behind the stations' backs.
#pragma once

#include "record/journal/chain_check.h"
#include "record/store.h"

// Names (as bad, in check) each key that signed `bound` rows give to two chips; each key whose
// state in the keys table disagrees with them (free, leased or retired although bound, or on a
// chip other than the one its rows bound it to) or with the journal's other rows (set aside by a
// signed row yet not so; stored with no row storing it; assigned though a signed row stored it;
// retired with no row retiring its batch; wasted though never bound); and each chip that signed
// rows give a second key without a set-aside between (unless it is a lease's conflict: two
// stations bound it during one outage, one key wasted). Returns 0, or -1 (printed: the database
// could not be read).
int check_keys(KeyStore *store, Check *check);
