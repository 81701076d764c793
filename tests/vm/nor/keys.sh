# The keys this test stores, made the same way in the VM and on the PC.
make_keys() {
    printf '\136\303' >"$1/key2.bin"
    seq 1 250 | tr -d '\n' | head -c 510 >"$1/key510.bin"
    seq 1 250 | tr -d '\n' | head -c 511 >"$1/key511.bin"
}
KEY_CUST_FIRST=0x50000  # where KEY_CUST starts for the first store
KEY_CUST_SECOND=0x100000 # and for the second, after it was moved
