// queue_send CMD [TEXT [ignored]]: post one command to the receiving application's SysV queue.
// Prints nothing on success; every failure is one line naming the system's error.
#include "queue_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

// The system call that failed, with the error number and the system's text for it.
static int report_failure(const char *call) {
    int err = errno;
    std::printf("%s failed errno.%02d is: %s\n", call, err, std::strerror(err));
    return -1;
}

int main(int argc, char **argv) {
    if (argc > 4) {
        std::printf("#help: %d,\n", argc);
        return -1;
    }

    key_t key = ftok(QUEUE_KEY_PATH, QUEUE_PROJECT_ID);
    if (key == -1)
        return report_failure("ftok");

    // Created here when the receiver has not started yet, so the command waits for it.
    int queue = msgget(key, IPC_CREAT | QUEUE_PERMISSIONS);
    if (queue == -1)
        return report_failure("msgget");

    if (argc < 2) {
        std::printf("#help: %d,\n", argc);
        return -1;
    }

    QueueCommand msg;
    int size = build_queue_command(&msg, parse_command_code(argv[1]), argc > 2 ? argv[2] : nullptr);
    if (size < 0) {
        std::printf("text too long: %zu bytes, at most %zu\n", std::strlen(argv[2]),
                    QUEUE_TEXT_MAX);
        return -1;
    }

    // Blocks while the queue is full: the command is delivered once the receiver catches up.
    if (msgsnd(queue, &msg, static_cast<std::size_t>(size), 0) == -1) {
        int err = errno;
        std::printf("msg[%x]err[%02d][%s]\n", static_cast<unsigned>(msg.cmd), err,
                    std::strerror(err));
        return -1;
    }
    return 0;
}
