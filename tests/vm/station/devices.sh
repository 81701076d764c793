# The four devices of this test: device N's chip id, and its KEY_CUST: nandsim's partition N
# (nand.conf), or partition 4, whose only erase block is bad, for a store that must fail.
chip_id() {
    echo "c41b0d5e0000000$1"
}
BAD_PARTITION=4

# key_cust_partition N P: device N's agent finds its KEY_CUST on nandsim's partition P (its
# listing is rewritten in place, so the bind mount in its namespace shows the new one).
key_cust_partition() {
    sed "s/\"NAND simulator partition $2\"/\"KEY_CUST\"/" /proc/mtd >"/tmp/device.$1/mtd"
}
