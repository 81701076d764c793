#!/usr/bin/python3
# An auditor's check of a signed export (hid_station export --signed), written from the signed
# form's description alone and checked with PyNaCl and hashlib: nothing of the station's own is
# imported or run. For each row of each station: its signature by the station's public key (from
# the station's line of the export), its sequence number (1, 2, 3, ... with no gaps), and its
# prev. A row is of form 2 (it names the pool's signing key, from the export's pool line) or of
# form 1 (written before): form 2's prev is the SHA-256 of the row before's form and signature,
# or for a chain's first row the hash of its start (the pool's key, the station's name and key);
# form 1's the SHA-256 of the row before's form, or 64 zeros. A chain never goes back from form 2
# to form 1.
#
# Usage: check_row.py EXPORT.jsonl
# Prints one line for each fault and exits 1, or prints what held and exits 0.
import hashlib
import json
import sys

import nacl.exceptions
import nacl.signing

FIELDS = ("station", "seq", "prev", "at", "event", "slot", "chip_id", "key_number", "batch",
          "message")
CHAIN_START = "0" * 64


def field_line(name, value):
    # "-" when the field has no value, else the value's length in bytes, a colon and its bytes.
    if value is None:
        return name.encode() + b" -\n"
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise ValueError(f"field {name} is neither text nor a whole number")
    data = str(value).encode("utf-8")
    return name.encode() + b" " + str(len(data)).encode() + b":" + data + b"\n"


def signed_form(row, pool):
    # pool: the pool's signing key for form 2, None for form 1.
    if pool is None:
        form = b"hid_station journal row 1\n"
    else:
        form = b"hid_station journal row 2\n" + field_line("pool", pool)
    for name in FIELDS:
        form += field_line(name, row.get(name))
    return form


def link(form, row, pool):
    # The next row's prev: form 2 covers the signature too.
    if pool is None:
        return hashlib.sha256(form).hexdigest()
    return hashlib.sha256(form + field_line("signature", row["signature"])).hexdigest()


def chain_start(pool, name, key_hex):
    start = (b"hid_station chain start 2\n" + field_line("pool", pool) +
             field_line("station", name) + field_line("key", key_hex))
    return hashlib.sha256(start).hexdigest()


def holds(key, form, signature):
    try:
        key.verify(form, bytes.fromhex(signature))
        return True
    except (nacl.exceptions.BadSignatureError, ValueError):
        return False


def check(path):
    stations = {}  # name: its VerifyKey and its key in hexadecimal
    chains = {}  # name: its rows, in the order of the file
    pool = None
    with open(path, encoding="utf-8") as export:
        for line in export:
            item = json.loads(line)
            if item.get("type") == "pool":
                pool = item.get("signing_key")
            elif item.get("type") == "station":
                stations[item["name"]] = (
                    nacl.signing.VerifyKey(bytes.fromhex(item["public_key"])), item["public_key"])
            elif item.get("type") == "row":
                chains.setdefault(item["station"], []).append(item)
    faults = []
    rows = 0
    for name, chain in chains.items():
        key, key_hex = stations.get(name, (None, None))
        prev = None  # the first row's: by its form
        newer = False  # a row of form 2 seen
        expected_seq = 1
        for row in sorted(chain, key=lambda r: r["seq"]):
            rows += 1
            where = f"station {name}, row {row['seq']}"
            if row["seq"] == expected_seq + 1:
                faults.append(f"{where}: row {expected_seq} missing before it")
            elif row["seq"] > expected_seq:
                faults.append(f"{where}: rows {expected_seq} to {row['seq'] - 1} missing before it")
            elif row["seq"] < expected_seq:
                faults.append(f"{where}: a second row with this sequence number")
            expected_seq = row["seq"] + 1
            # Its form: the one its signature holds in (form 2 when none does and the pool names
            # its key).
            row_pool = pool
            form = signed_form(row, row_pool) if row_pool is not None else None
            if key is None:
                faults.append(f"{where}: no station line with its public key")
            elif form is None or not holds(key, form, row["signature"]):
                if holds(key, signed_form(row, None), row["signature"]):
                    row_pool, form = None, signed_form(row, None)
                else:
                    faults.append(f"{where}: the signature does not hold")
            if form is None:
                row_pool, form = None, signed_form(row, None)
            if prev is None:
                prev = CHAIN_START if row_pool is None else chain_start(pool, name, key_hex)
            if row["prev"] != prev:
                faults.append(f"{where}: prev is not the SHA-256 of the row before")
            if newer and row_pool is None:
                faults.append(f"{where}: of form 1 after a row of form 2")
            newer = newer or row_pool is not None
            prev = link(form, row, row_pool)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{rows} rows of {len(chains)} stations: every signature and link holds")
    return 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1]))
