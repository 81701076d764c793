// The pin of the pool's key beside a station's secret key file (seal_pin_pool_key makes it).
#pragma once

#include "keys/seal.h"

// Reads the pin beside the secret key file at path, when there is one, into secret. Returns 0
// (pinned or not: secret->pinned tells), or -1 (printed: a pin there that is not this station's,
// damaged, or not kept as a secret is).
int pin_read(const char *path, PoolSecret *secret);
