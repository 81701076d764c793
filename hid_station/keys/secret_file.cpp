/*
 * Opens and creates files that hold secrets, handing the caller a descriptor it must close. For
 * reading, the open comes first and the checks run on the descriptor, so the file checked is the
 * file read, even if the path is renamed meanwhile. Type, owner and permission bits are tested in
 * that order, and the first failure is the one printed. Creation skips these checks, since it
 * accepts only a file it has just made.
 */
#include "keys/secret_file.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a fifo";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a file";
}

// Who besides the owner may do something with the file, most telling first; nullptr for no one.
const char *exposure_of(mode_t mode) {
    // The first match wins: mode 0644 has both read bits set and gives "readable by others", not
    // the group's text.
    if (mode & S_IROTH)
        return "readable by others";
    if (mode & S_IWOTH)
        return "writable by others";
    if (mode & S_IRGRP)
        return "readable by its group";
    if (mode & S_IWGRP)
        return "writable by its group";
    if (mode & (S_IXGRP | S_IXOTH))
        return "executable by its group or others";
    return nullptr;
}

// Returns 0 when the opened file may hold a secret, or -1 (printed).
int check(int fd, const char *path, const char *what) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        print_error("can't read %s %s: %s", what, path, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        print_error("%s is not a regular file (%s): %s must be a file", path, kind_of(info.st_mode),
                    what);
        return -1;
    }
    if (info.st_uid != geteuid()) {
        print_error("%s belongs to another user (uid %u): %s must belong to the "
                    "user that runs hid_station (uid %u)",
                    path, static_cast<unsigned>(info.st_uid), what,
                    static_cast<unsigned>(geteuid()));
        return -1;
    }
    const char *exposure = exposure_of(info.st_mode);
    if (exposure != nullptr) {
        // The mask drops the file type bits: an st_mode of 0100640 prints as 0640.
        print_error("%s is %s (mode %04o): keep it readable by its owner only "
                    "(chmod 600)",
                    path, exposure, static_cast<unsigned>(info.st_mode & 07777));
        return -1;
    }
    return 0;
}

} // namespace

int secret_file_open(const char *path, const char *what) {
    // O_NONBLOCK: a fifo would block the open until a writer comes; it is refused instead.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        print_error("%s is a symbolic link: name %s's own file", path, what);
        return -1;
    }
    if (fd < 0) {
        print_error("can't read %s %s: %s", what, path, std::strerror(errno));
        return -1;
    }
    // A refused file is closed here, so a return of -1 leaves no descriptor behind.
    if (check(fd, path, what) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int secret_file_create(const char *path, const char *what) {
    // O_EXCL makes the existence test and the creation one step, and refuses a symbolic link too,
    // even a dangling one. The umask can only take bits away from 0600.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
        return -2;
    if (fd < 0)
        print_error("can't make %s %s: %s", what, path, std::strerror(errno));
    return fd;
}
