// queue_receive [SECONDS]: the device's receiving application, as far as a test needs it:
// takes one message from the command queue (the key queue_send posts to), waiting up to
// SECONDS (default 5), and prints it as "mtype M cmd 0xC len L text T". Status 1 when none came.
#include "queue_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

int main(int argc, char **argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    key_t key = ftok(QUEUE_KEY_PATH, QUEUE_PROJECT_ID);
    int queue = key == -1 ? -1 : msgget(key, IPC_CREAT | QUEUE_PERMISSIONS);
    if (queue < 0) {
        std::printf("queue_receive: no queue: %s\n", std::strerror(errno));
        return 1;
    }
    QueueCommand message = {};
    for (int tries = 0; tries < seconds * 10; ++tries) {
        ssize_t n = msgrcv(queue, &message, QUEUE_BODY_HEAD + QUEUE_TEXT_MAX, 0, IPC_NOWAIT);
        if (n >= 0) {
            int len = message.len < 0 || static_cast<std::size_t>(message.len) > QUEUE_TEXT_MAX
                          ? 0
                          : message.len;
            std::printf("mtype %ld cmd 0x%x len %d text %.*s\n", message.mtype,
                        static_cast<unsigned>(message.cmd), message.len, len, message.text);
            return 0;
        }
        usleep(100000);
    }
    std::puts("queue_receive: no message");
    return 1;
}
