#!/usr/bin/python3
# A station's Ed25519 identity as an outsider derives it from the station's secret key file (one
# 32-byte seed), with hashlib and PyNaCl alone: nothing of the station's own is imported or run.
# The identity's seed is libsodium's key derivation (crypto_kdf) of subkey 3 in the context
# "hidstatn", which is BLAKE2b of nothing, keyed with the file's seed, 32 bytes long, its salt
# the subkey's number (8 bytes, little-endian) and its personalisation the context.
#
# Usage: station_identity.py KEY_FILE [FORM_FILE]
# Prints the public key (hexadecimal), then the signature of FORM_FILE's bytes when one is given.
import hashlib
import struct
import sys

import nacl.signing

SUBKEY = 3
CONTEXT = b"hidstatn"


def identity(seed):
    if len(seed) != 32:
        raise ValueError("a secret key file holds 32 bytes")
    derived = hashlib.blake2b(b"", digest_size=32, key=seed, salt=struct.pack("<Q", SUBKEY),
                              person=CONTEXT)
    return nacl.signing.SigningKey(derived.digest())


def main():
    with open(sys.argv[1], "rb") as key_file:
        key = identity(key_file.read())
    print(key.verify_key.encode().hex())
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as form:
            print(key.sign(form.read()).signature.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
