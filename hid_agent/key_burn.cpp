// Stores the host's key record at the start of the key partition's first erase block that reads
// back exactly what was written. On NAND the record goes out padded with 0xff to whole pages and
// blocks the driver knows to be bad are passed over; on NOR (one-byte write unit, no bad blocks)
// exactly the record's bytes are written.
#include "hid_agent.h"
#include "key_partition.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

enum BurnStatus { BURN_ERROR = -1, BURN_NO_BLOCK = 0, BURN_STORED = 1 };

// Room for the padded record on NAND with pages of up to 16 KiB, the largest in use.
static constexpr std::uint32_t PAGE_BUFFER_SIZE = 16384;
static unsigned char page_buffer[PAGE_BUFFER_SIZE];

// Copies the request's length and payload into hid_data, which then holds the key record.
static void stage_key_record(const HidRequest *r_buff, int len) {
    std::memset(&hid_data, 0, sizeof hid_data);
    hid_data.cmd = HID_CMD_BURN_KEY;
    hid_data.len = static_cast<std::uint16_t>(len);
    std::memcpy(hid_data.data, r_buff->payload, static_cast<std::size_t>(len));
}

// Only NAND keeps a bad block table; NOR drivers have no notion of one.
static bool may_have_bad_blocks(const mtd_info_user *info) {
    return info->type == MTD_NANDFLASH || info->type == MTD_MLCNANDFLASH;
}

// True when the driver reports the erase block at offset as bad. A driver that can't tell
// leaves the block to the erase, which fails on a block that really is bad.
static bool is_bad_block(int WriteFd, const mtd_info_user *info, std::uint32_t offset) {
    if (!may_have_bad_blocks(info))
        return false;
    long long at = offset; // the kernel reads a 64-bit offset
    return ioctl(WriteFd, MEMGETBADBLOCK, &at) > 0;
}

// How many bytes one write of the record must be: the record rounded up to whole write units
// (pages on NAND; one byte on NOR, where that is the record itself). 0 when a page does not fit
// the buffer (printed).
static std::size_t padded_size(const mtd_info_user *info, std::size_t record_size) {
    if (info->writesize <= 1)
        return record_size;
    if (info->writesize > PAGE_BUFFER_SIZE) {
        std::printf("write size %u not supported\n", info->writesize);
        return 0;
    }
    return (record_size + info->writesize - 1) / info->writesize * info->writesize;
}

// The bytes one write sends: the record straight from hid_data, or on NAND a copy of it padded
// with 0xff, which leaves the rest of the page as the erase left it.
static const void *write_image(std::size_t record_size, std::size_t padded) {
    if (padded == record_size)
        return &hid_data.len;
    std::memset(page_buffer, 0xff, padded);
    std::memcpy(page_buffer, &hid_data.len, record_size);
    return page_buffer;
}

// Erases, writes and reads back one block after another until a read-back matches the staged
// record; each write sends size bytes of image. WriteFd stays open across blocks; the caller
// closes it.
static BurnStatus write_verified_record(int WriteFd, const mtd_info_user *info, const void *image,
                                        std::size_t size, int len) {
    // No geometry (the device did not tell, or says 0) leaves nothing to erase.
    std::uint32_t blocks = info->erasesize != 0 ? info->size / info->erasesize : 0;
    const void *record = &hid_data.len;
    std::size_t record_size = static_cast<std::size_t>(len) + KEY_RECORD_HEAD;

    for (std::uint32_t block = 0; block < blocks; ++block) {
        std::uint32_t offset = block * info->erasesize;
        if (is_bad_block(WriteFd, info, offset)) {
            std::printf("skip bad block: %d,offset: %llx\n", static_cast<int>(block),
                        static_cast<unsigned long long>(offset));
            continue;
        }
        std::printf("write block: %d,offset: %llx\n", static_cast<int>(block),
                    static_cast<unsigned long long>(offset));
        lseek(WriteFd, offset, SEEK_SET);
        unsigned char readback[HID_REPORT_SIZE] = {};

        erase_info_user erase = {.start = offset, .length = info->erasesize};
        if (ioctl(WriteFd, MEMERASE, &erase) < 0) {
            std::printf("  (%d)\nFlash erase failed (%d), WriteFd = %d, EraseAddr_now=0x%x\n", 0,
                        errno, WriteFd, offset);
            return BURN_ERROR;
        }
        dump_hex_header("hid_data.data", len);

        lseek(WriteFd, offset, SEEK_SET);
        if (write(WriteFd, image, size) < 0) {
            std::puts("write fd fail");
            return BURN_ERROR;
        }
        // Only the comparison judges a short write or read: missing bytes stay zero here.
        lseek(WriteFd, offset, SEEK_SET);
        if (read(WriteFd, readback, record_size) < 0) {
            std::puts("read fd fail");
            return BURN_ERROR;
        }
        dump_hex_header("Buffer", static_cast<int>(record_size));
        if (std::memcmp(readback, record, record_size) == 0)
            return BURN_STORED;
    }
    return BURN_NO_BLOCK;
}

static BurnStatus store_key_record(const HidRequest *r_buff) {
    int len = request_len(r_buff);
    // A longer key does not fit one report, nor the record: refuse before touching anything.
    if (len > KEY_PAYLOAD_MAX) {
        std::printf("key length %d refused: at most %d bytes\n", len, KEY_PAYLOAD_MAX);
        return BURN_ERROR;
    }
    stage_key_record(r_buff, len);

    KeyPartition part;
    if (find_key_partition(&part) != 0)
        return BURN_ERROR;
    mtd_info_user info;
    int WriteFd = open_key_partition(&part, &info);
    std::size_t record_size = static_cast<std::size_t>(len) + KEY_RECORD_HEAD;
    std::size_t padded = padded_size(&info, record_size);
    BurnStatus status = BURN_ERROR;
    if (padded != 0)
        status =
            write_verified_record(WriteFd, &info, write_image(record_size, padded), padded, len);
    close(WriteFd);
    // The padded copy holds the key as well.
    if (padded != record_size)
        std::memset(page_buffer, 0, padded);
    return status;
}

void burn_key_record(const HidRequest *r_buff) {
    BurnStatus status = store_key_record(r_buff);

    // The reply replaces the staged record, so the key does not stay in memory.
    std::memset(&hid_data, 0, sizeof hid_data);
    hid_data.head = HID_REPLY_HEAD;
    hid_data.cmd = HID_CMD_BURN_KEY;
    hid_data.len = 1;
    hid_data.data[0] = status == BURN_STORED ? 1 : 0;
}
