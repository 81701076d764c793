// A station's secret kept by a hardware token through PKCS#11 (an HSM, a smart card, SoftHSM):
// the token holds an AES-256 key that never leaves it (sensitive, not extractable), and the
// station's file holds its secret only encrypted under that key (AES-GCM, a fixed text of its own
// as associated data). The file alone opens nothing; the token alone holds no secret of the pool.
//
// The token is named by a PKCS#11 URI (RFC 7512), read by p11-kit:
//   pkcs11:token=line-1;object=hid_station?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/etc/hid_station/pin
// token=... (and any other token attributes) picks the token; object=... is the label of the
// station's key on it ("hid_station" when not given); the PIN comes from pin-source=file:PATH
// (a file readable by its owner only) or pin-value=.... The module is loaded once for the
// process; each use of the key is one short session, logged in and out, as OpenSSH's
// ssh-pkcs11 reaches a token (the session that checked the PIN serves the first use).
#pragma once

#include <cstdint>

inline constexpr int TOKEN_SECRET_SIZE = 32;

// Opens the token the URI names: loads its module, finds the token and checks the PIN with a
// login. Returns 0, or -1 with one line printed (a bad URI, the module missing, no such token,
// a wrong or locked PIN).
int token_open(const char *uri);

// Whether a token is open.
bool token_in_use();

// Makes a new random secret and the file at path holding it wrapped by the token's key (made on
// the token when it has none); what names the file in messages ("the pool's secret key"). Never
// overwrites a file. Returns 1 made, 0 when a file is there already (nothing read), or -1
// (printed, naming the file; then secret holds nothing).
int token_make_secret(const char *path, const char *what, std::uint8_t secret[TOKEN_SECRET_SIZE]);

// Reads the file at path and opens the secret with the token's key. Returns 0, or -1 (printed,
// naming the file; then secret holds nothing).
int token_read_secret(const char *path, const char *what, std::uint8_t secret[TOKEN_SECRET_SIZE]);

// Wipes the PIN, finalizes and unloads the module (nothing when no token is open).
void token_close();
