// Stands in for libsodium's header where a part of the station may not touch secrets: only the
// keys (hid_station/keys/) seal, open, sign and wipe.
#error "libsodium outside the keys: ask the keys (keys/seal.h, keys/chain.h) instead"
