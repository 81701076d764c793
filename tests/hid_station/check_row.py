#!/usr/bin/python3
# An auditor's check of a signed export (hid_station export --signed), written from the signed
# form's description alone and checked with PyNaCl and hashlib: nothing of the station's own is
# imported or run. For each row of each station: its signature by the station's public key (from
# the station's line of the export), its sequence number (1, 2, 3, ... with no gaps), and its
# prev, the SHA-256 of the form of the station's row before (64 zeros for its first).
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


def signed_form(row):
    form = b"hid_station journal row 1\n"
    for name in FIELDS:
        form += field_line(name, row.get(name))
    return form


def check(path):
    stations = {}  # name: its VerifyKey
    chains = {}  # name: its rows, in the order of the file
    with open(path, encoding="utf-8") as export:
        for line in export:
            item = json.loads(line)
            if item.get("type") == "station":
                stations[item["name"]] = nacl.signing.VerifyKey(bytes.fromhex(item["public_key"]))
            elif item.get("type") == "row":
                chains.setdefault(item["station"], []).append(item)
    faults = []
    rows = 0
    for name, chain in chains.items():
        key = stations.get(name)
        prev = CHAIN_START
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
            form = signed_form(row)
            if key is None:
                faults.append(f"{where}: no station line with its public key")
            else:
                try:
                    key.verify(form, bytes.fromhex(row["signature"]))
                except (nacl.exceptions.BadSignatureError, ValueError):
                    faults.append(f"{where}: the signature does not hold")
            if row["prev"] != prev:
                faults.append(f"{where}: prev is not the SHA-256 of the row before")
            prev = hashlib.sha256(form).hexdigest()
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{rows} rows of {len(chains)} stations: every signature and link holds")
    return 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1]))
