// The real queue_send against a real SysV queue, read back by a receiver of our own. Runs inside
// tests/private_tmp, so the fixed key path and every queue belong to this run alone.
#include "process.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

namespace {

// ftok makes the key from this file's identity as well as the number, so the file has to exist
// whenever a key is asked for; SetUp creates it.
const char KEY_PATH[] = "/tmp/Rovix_Recv";

key_t queue_key() {
    return ftok(KEY_PATH, 0x12);
}

int existing_queue() {
    // Without IPC_CREAT this only looks the queue up, so a negative result tells a test that there
    // is no queue, and asking does not make one.
    return msgget(queue_key(), 0);
}

void write_sysctl(const char *name, const std::string &value) {
    std::string path = std::string("/proc/sys/kernel/") + name;
    int fd = open(path.c_str(), O_WRONLY);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size()));
    close(fd);
}

std::string read_sysctl(const char *name) {
    std::string path = std::string("/proc/sys/kernel/") + name;
    char text[64] = {};
    int fd = open(path.c_str(), O_RDONLY);
    // One byte less than the array is read. The kernel's trailing newline stays in the text, which
    // TearDown writes back as it was.
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// One message as the receiving application gets it.
struct Received {
    bool arrived = false;
    long mtype = 0;
    std::size_t size = 0;
    std::string body;
};

Received receive_one() {
    struct {
        long mtype;
        // Far more than the 136 bytes of the longest message accepted, since msgrcv fails when a
        // message is larger than the buffer.
        char body[512];
    } buf{};
    Received got;
    int queue = existing_queue();
    if (queue < 0)
        return got;
    // Type 0 takes the oldest message whatever its mtype. IPC_NOWAIT makes an empty queue fail at
    // once, so a message that never came shows as arrived being false and not as a hanging test.
    ssize_t n = msgrcv(queue, &buf, sizeof buf.body, 0, IPC_NOWAIT);
    if (n < 0)
        return got;
    got.arrived = true;
    got.mtype = buf.mtype;
    got.size = static_cast<std::size_t>(n);
    got.body.assign(buf.body, got.size);
    return got;
}

std::string le32(std::uint32_t value) {
    std::string bytes;
    // Lowest byte first, whatever the machine's own order: 0x1a gives 1a 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

Finished queue_send(const std::vector<std::string> &args) {
    return run_program({bin_dir() + "/queue_send", args, {}});
}

class QueueSend : public testing::Test {
  protected:
    void SetUp() override {
        // Refuse to touch the machine's real /tmp and queues.
        ASSERT_NE(std::getenv("PRIVATE_IPC_AND_TMP"), nullptr)
            << "run this program through tests/private_tmp";
        int fd = open(KEY_PATH, O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        // Two tests lower these limits, msgmni to 0 and msgmax to 12, so the old values are kept
        // for TearDown to restore.
        saved_msgmni_ = read_sysctl("msgmni");
        saved_msgmax_ = read_sysctl("msgmax");
    }
    void TearDown() override {
        // The queue has to be found before the key file is unlinked: without the file ftok yields
        // no key, and the queue would be left for the next test.
        int queue = existing_queue();
        if (queue >= 0)
            msgctl(queue, IPC_RMID, nullptr);
        unlink(KEY_PATH);
        write_sysctl("msgmni", saved_msgmni_);
        write_sysctl("msgmax", saved_msgmax_);
    }
    std::string saved_msgmni_, saved_msgmax_;
};

struct SendCase {
    std::vector<std::string> args;
    std::uint32_t cmd;
    std::string text;
};

class QueueSendTable : public QueueSend, public testing::WithParamInterface<SendCase> {};

TEST_P(QueueSendTable, DeliversOneMessageAndPrintsNothing) {
    const SendCase &c = GetParam();
    Finished run = queue_send(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    Received got = receive_one();
    ASSERT_TRUE(got.arrived);
    EXPECT_EQ(got.mtype, 1);
    EXPECT_EQ(got.size, 8 + c.text.size());
    // The length field counts the text alone, while the message size is that plus the 8 bytes
    // before it: "hello" gives a length of 5 and a size of 13.
    EXPECT_EQ(got.body, le32(c.cmd) + le32(static_cast<std::uint32_t>(c.text.size())) + c.text);
    EXPECT_FALSE(receive_one().arrived) << "exactly one message";
}

// The rows also fix that a code without hex digits is sent as 0, that a third argument is ignored
// ("a" is sent, "b" is not), that 128 characters still fit, and that bytes above 0x7f and control
// characters pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, QueueSendTable,
    testing::Values(SendCase{{"1a", "hello"}, 0x1a, "hello"}, SendCase{{"0x20"}, 0x20, ""},
                    SendCase{{"zz"}, 0, ""}, SendCase{{"ffffffff"}, 0x7fffffff, ""},
                    SendCase{{"-1"}, 0xffffffff, ""}, SendCase{{"-80000001"}, 0x80000000, ""},
                    SendCase{{"7", ""}, 7, ""}, SendCase{{"5", "a", "b"}, 5, "a"},
                    SendCase{{"9", std::string(128, 'k')}, 9, std::string(128, 'k')},
                    SendCase{{"3", "\xff\x80 \t\x01"}, 3, "\xff\x80 \t\x01"}));

TEST_F(QueueSend, FourArgumentsPrintHelpAndTouchNoQueue) {
    Finished run = queue_send({"1", "2", "3", "4"});
    EXPECT_EQ(run.status, 255);
    // The number counts the program's own name, so four arguments print 5 and none prints 1.
    EXPECT_EQ(run.out, "#help: 5,\n");
    // Too many arguments are turned down before the queue is made, unlike a missing one, which the
    // next test covers.
    EXPECT_LT(existing_queue(), 0);
}

TEST_F(QueueSend, NoArgumentCreatesTheQueueThenPrintsHelp) {
    Finished run = queue_send({});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "#help: 1,\n");
    int queue = existing_queue();
    ASSERT_GE(queue, 0) << "the queue is created before the arguments are looked at";
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    // The mask leaves the permission bits alone to be compared: read and write for owner and
    // group.
    EXPECT_EQ(info.msg_perm.mode & 0777, 0660u);
    EXPECT_EQ(info.msg_qnum, 0u);
}

TEST_F(QueueSend, TextOverTheLimitIsRefusedNotCut) {
    Finished run = queue_send({"1", std::string(129, 't')});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "text too long: 129 bytes, at most 128\n");
    EXPECT_FALSE(receive_one().arrived);
}

TEST_F(QueueSend, MissingKeyFileIsAnFtokFailure) {
    unlink(KEY_PATH);
    Finished run = queue_send({"1"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "ftok failed errno.02 is: No such file or directory\n");
}

TEST_F(QueueSend, NoRoomForAQueueIsAMsggetFailure) {
    // msgmni is the number of queues the system allows; at 0 the program cannot create its own,
    // and msgget gives ENOSPC, 28.
    write_sysctl("msgmni", "0");
    Finished run = queue_send({"1"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "msgget failed errno.28 is: No space left on device\n");
}

TEST_F(QueueSend, RefusedSendNamesTheCodeAndTheError) {
    write_sysctl("msgmax", "12"); // one byte short of this message's 13
    Finished run = queue_send({"1a", "hello"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "msg[1a]err[22][Invalid argument]\n");
    EXPECT_FALSE(receive_one().arrived);
}

TEST_F(QueueSend, FullQueueMakesItWaitUntilTheReceiverReads) {
    // The test makes the queue first, so that it can shrink and fill it before the program starts;
    // the program then finds this queue under the same key.
    int queue = msgget(queue_key(), IPC_CREAT | 0660);
    ASSERT_GE(queue, 0);
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    // The queue now holds 8 bytes of message bodies in all. The filler takes them, and the
    // program's message, 8 bytes without text, fits only once the filler has been read.
    info.msg_qbytes = 8;
    ASSERT_EQ(msgctl(queue, IPC_SET, &info), 0);
    struct {
        long mtype;
        char body[8];
    } filler{2, {}};
    // Type 2 tells the filler from the program's message, which has type 1.
    ASSERT_EQ(msgsnd(queue, &filler, sizeof filler.body, IPC_NOWAIT), 0);

    Running proc = start_program({bin_dir() + "/queue_send", {"42"}, {}});
    EXPECT_TRUE(still_running_after(proc, 300)) << "must wait while the queue is full";
    // Taking the filler off frees the 8 bytes, which lets the program's blocked send go through.
    Received first = receive_one();
    EXPECT_EQ(first.mtype, 2);
    Finished run = finish_program(proc, 0, 20000);
    EXPECT_EQ(run.status, 0);
    Received sent = receive_one();
    ASSERT_TRUE(sent.arrived);
    EXPECT_EQ(sent.body, le32(0x42) + le32(0));
}

} // namespace
