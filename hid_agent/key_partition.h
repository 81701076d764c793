// Finding and opening the flash partition that holds the key.
#pragma once

#include <mtd/mtd-user.h>

inline constexpr const char *MTD_LISTING_PATH = "/proc/mtd";
inline constexpr const char *KEY_PARTITION_NAME = "\"KEY_CUST\""; // as the listing quotes it
inline constexpr int LISTING_PIECE_SIZE = 128;  // the listing is read in pieces of up to 127 bytes
inline constexpr int PARTITION_FIELD_SIZE = 24; // each column, at most 23 characters

// The key partition's line of the listing, and the device that follows from it.
struct KeyPartition {
    char device[PARTITION_FIELD_SIZE];    // "mtd3:"
    char size[PARTITION_FIELD_SIZE];      // as listed, in hex
    char erasesize[PARTITION_FIELD_SIZE]; // as listed, in hex
    char name[PARTITION_FIELD_SIZE];      // with its double quotes
    char path[PARTITION_FIELD_SIZE];      // "/dev/mtd3"
};

// Splits one listing line into its first four columns. Returns false when it has fewer, or a
// column does not fit a field; part is then not a partition.
bool split_listing_line(const char *line, KeyPartition *part);

// The partition number that the device column ends in ("mtd12:" gives 12, "mtdblock3:" 3), or
// -1 when the column names none.
int partition_index(const char *device);

// Reads an MTD listing up to the key partition's line and fills part from it. Returns 0, or -1
// when the listing names no key partition (printed).
int scan_listing(int listing_fd, KeyPartition *part);

// Looks the key partition up in the MTD listing and fills part. Returns 0, or -1 when the
// listing can't be read or names no key partition (each printed).
int find_key_partition(KeyPartition *part);

// Opens the partition's device for synchronous writes and reads its geometry into info (all
// zero when the device does not tell). Returns the descriptor. A key partition that can't be
// opened means a broken device: the process ends with status -1.
int open_key_partition(const KeyPartition *part, mtd_info_user *info);
