// Stands in for p11-kit's headers where a part of the station may not reach a token: only the
// keys (hid_station/keys/token.*) do.
#error "p11-kit outside the keys: ask the keys (keys/token.h) instead"
