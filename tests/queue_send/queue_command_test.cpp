// The command code conversion and the message layout, without a queue.
#include "queue_command.h"

#include <gtest/gtest.h>
#include <string>

// Each row pairs the words typed for a code with its value as unsigned bits, so that a negative
// code such as "-1" can be written as 0xffffffff.
struct CodeCase {
    const char *arg;
    std::uint32_t sent; // the 32 bits the receiver gets
};

class CommandCode : public testing::TestWithParam<CodeCase> {};

TEST_P(CommandCode, ReadsHexLikeTheDeviceDoes) {
    EXPECT_EQ(static_cast<std::uint32_t>(parse_command_code(GetParam().arg)), GetParam().sent)
        << "argument \"" << GetParam().arg << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandCode,
    testing::Values(CodeCase{"1a", 0x1a}, CodeCase{"0x20", 0x20}, CodeCase{"0X20", 0x20},
                    CodeCase{"zz", 0}, CodeCase{"", 0}, CodeCase{"0x", 0}, CodeCase{" \t+1F", 0x1f},
                    CodeCase{"12zz", 0x12}, CodeCase{"7fffffff", 0x7fffffff},
                    // Out of the signed 32-bit range: clamped, as strtol does on the device.
                    CodeCase{"ffffffff", 0x7fffffff}, CodeCase{"80000000", 0x7fffffff},
                    CodeCase{"123456789abcdef0123", 0x7fffffff}, CodeCase{"-1", 0xffffffff},
                    CodeCase{"-80000000", 0x80000000}, CodeCase{"-80000001", 0x80000000},
                    CodeCase{"-ffffffff", 0x80000000}, CodeCase{"-0x10", 0xfffffff0}));

// The body as msgsnd takes it: the bytes after mtype, of the size build_queue_command returns.
static std::string body(const QueueCommand &msg, int size) {
    // The size counts from here, past mtype, so this holds only while the code follows mtype
    // without padding.
    const char *start = reinterpret_cast<const char *>(&msg) + sizeof(long);
    return std::string(start, static_cast<std::size_t>(size));
}

TEST(QueueMessage, LaysOutCodeLengthAndTextLittleEndian) {
    QueueCommand msg;
    int size = build_queue_command(&msg, 0x1a, "hello");
    // Four bytes of code, four of length and five of text make 13; neither mtype nor a terminating
    // zero is counted.
    EXPECT_EQ(size, 13);
    EXPECT_EQ(msg.mtype, 1);
    // The explicit 13 is needed because the literal holds zero bytes: without it the string would
    // stop after \x1a.
    EXPECT_EQ(body(msg, size), std::string("\x1a\0\0\0\x05\0\0\0hello", 13));
}

TEST(QueueMessage, NoTextAndEmptyTextSendTheSameEightBytes) {
    QueueCommand absent, empty;
    ASSERT_EQ(build_queue_command(&absent, -1, nullptr), 8);
    ASSERT_EQ(build_queue_command(&empty, -1, ""), 8);
    EXPECT_EQ(body(absent, 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
    EXPECT_EQ(body(absent, 8), body(empty, 8));
}

TEST(QueueMessage, FullTextFillsTheFieldWithoutTerminator) {
    std::string text(QUEUE_TEXT_MAX, 'x');
    QueueCommand msg;
    int size = build_queue_command(&msg, 2, text.c_str());
    // The largest message: 8 bytes of code and length plus 128 of text, with no room kept for a
    // terminator.
    EXPECT_EQ(size, 136);
    EXPECT_EQ(msg.len, 128);
    EXPECT_EQ(std::string(msg.text, QUEUE_TEXT_MAX), text);
}

TEST(QueueMessage, UnusedTextIsZeroEvenWhenTheRecordHeldOlderBytes) {
    QueueCommand msg;
    // Older bytes that are not zero, so the zeros checked below can only have been written by
    // build_queue_command.
    std::memset(&msg, 0xAA, sizeof msg);
    build_queue_command(&msg, 3, "ab");
    EXPECT_EQ(std::string(msg.text, QUEUE_TEXT_MAX), "ab" + std::string(QUEUE_TEXT_MAX - 2, '\0'));
}

TEST(QueueMessage, TextOverTheLimitIsRefusedUntouched) {
    std::string text(QUEUE_TEXT_MAX + 1, 'y');
    QueueCommand msg;
    std::memset(&msg, 0x55, sizeof msg);
    // One character over the limit gives -1, and the code field must still hold the 0x55 fill,
    // which shows that the length is checked before the code is stored.
    EXPECT_EQ(build_queue_command(&msg, 4, text.c_str()), -1);
    EXPECT_EQ(msg.cmd, 0x55555555);
}
