// Stores the host's key record at the start of the key partition's first erase block that reads
// back exactly what was written.
#include "hid_agent.h"
#include "key_partition.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

enum BurnStatus { BURN_ERROR = -1, BURN_NO_BLOCK = 0, BURN_STORED = 1 };

// Copies the request's length and payload into hid_data, which then holds the key record.
static void stage_key_record(const HidRequest *r_buff, int len) {
    std::memset(&hid_data, 0, sizeof hid_data);
    hid_data.cmd = HID_CMD_BURN_KEY;
    hid_data.len = static_cast<std::uint16_t>(len);
    std::memcpy(hid_data.data, r_buff->payload, static_cast<std::size_t>(len));
}

// Erases, writes and reads back one block after another until a read-back matches the staged
// record. WriteFd stays open across blocks; the caller closes it.
static BurnStatus write_verified_record(int WriteFd, const mtd_info_user *info, int len) {
    // No geometry (the device did not tell, or says 0) leaves nothing to erase.
    std::uint32_t blocks = info->erasesize != 0 ? info->size / info->erasesize : 0;
    const void *record = &hid_data.len;
    std::size_t record_size = static_cast<std::size_t>(len) + KEY_RECORD_HEAD;

    for (std::uint32_t block = 0; block < blocks; ++block) {
        std::uint32_t offset = block * info->erasesize;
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
        if (write(WriteFd, record, record_size) < 0) {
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
    BurnStatus status = write_verified_record(WriteFd, &info, len);
    close(WriteFd);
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
