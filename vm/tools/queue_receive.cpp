// queue_receive [SECONDS]: the device's receiving application, as far as a test needs it:
// takes one message from the command queue (key ftok("/tmp/Rovix_Recv", 274)), waiting up to
// SECONDS (default 5), and prints it as "mtype M cmd 0xC len L text T". Status 1 when none came.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

struct QueueMessage {
    long mtype;
    int cmd;
    int len;
    char text[128];
};

int main(int argc, char **argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    key_t key = ftok("/tmp/Rovix_Recv", 274);
    int queue = key == -1 ? -1 : msgget(key, IPC_CREAT | 0666);
    if (queue < 0) {
        std::printf("queue_receive: no queue: %s\n", std::strerror(errno));
        return 1;
    }
    QueueMessage message = {};
    for (int tries = 0; tries < seconds * 10; ++tries) {
        ssize_t n = msgrcv(queue, &message, sizeof message - sizeof message.mtype, 0, IPC_NOWAIT);
        if (n >= 0) {
            int len = message.len < 0 || message.len > 128 ? 0 : message.len;
            std::printf("mtype %ld cmd 0x%x len %d text %.*s\n", message.mtype, message.cmd,
                        message.len, len, message.text);
            return 0;
        }
        usleep(100000);
    }
    std::puts("queue_receive: no message");
    return 1;
}
