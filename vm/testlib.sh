# What a test in the VM sources: one verdict line per case, and the run's status.
failed=0

# ok NAME COMMAND...: runs the command; its exit status 0 is the case passing.
ok() {
    name=$1
    shift
    if "$@"; then
        echo "ok - $name"
    else
        echo "not ok - $name"
        failed=1
    fi
}

# same FILE_A FILE_B: byte for byte equal, else both shown in hex.
same() {
    cmp "$1" "$2" && return 0
    echo "# expected:"; hexdump -C "$2" | head -n 8
    echo "# got:"; hexdump -C "$1" | head -n 8
    return 1
}

# exits STATUS COMMAND...: the command ends with this status.
exits() {
    want=$1
    shift
    "$@"
    got=$?
    [ "$got" -eq "$want" ] || { echo "# exit status $got, not $want"; return 1; }
}

# contains FILE TEXT: the file holds this text.
contains() {
    grep -qF -- "$2" "$1" || { echo "# no \"$2\" in $1:"; cat "$1"; return 1; }
}

# lacks FILE TEXT: the file does not hold this text.
lacks() {
    ! grep -qF -- "$2" "$1" || { echo "# \"$2\" found in $1"; return 1; }
}

# record LENGTH_BYTES_OCTAL PAYLOAD_FILE SIZE OUT: a key record padded with 0xff to SIZE bytes.
record() {
    { printf "$1"; cat "$2"; } >"$4"
    pad=$(($3 - $(wc -c <"$4")))
    head -c "$pad" /dev/zero | tr '\000' '\377' >>"$4"
}

# Ends the test; after a failure, with the agent's console for the reader.
finish() {
    if [ $failed -ne 0 ] && [ -r /var/log/hid_agent.log ]; then
        echo "# the agent's console:"
        tr -d '\r' </var/log/hid_agent.log | grep -v '^$' | sed 's/^/#   /' | tail -n 40
    fi
    exit $failed
}
