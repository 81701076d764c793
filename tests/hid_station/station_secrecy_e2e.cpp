// Nothing of the pool's secret leaks: its file is taken only when no one else can read or change
// it, the station's memory never lands in a core file, and a supplier's sealed keys are not taken
// for plain ones.
#include "station_fixture.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

enum class Form { MODE, OTHER_OWNER, FIFO, SYMLINK };

struct KeyFileCase {
    const char *what;
    Form form;
    mode_t mode;
    std::string err; // "" when taken; FILE stands for the file
};

class KeyFile : public Station, public testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFile, IsTakenOnlyWhenItsOwnerAloneCanReadIt) {
    const KeyFileCase &c = GetParam();
    SCOPED_TRACE(c.what);
    std::string path = device.dir + "/copy.key";
    if (c.form == Form::FIFO) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.form == Form::SYMLINK) {
        ASSERT_EQ(symlink(secret_key.c_str(), path.c_str()), 0);
    } else {
        write_file(path, read_file(secret_key));
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    if (c.form == Form::OTHER_OWNER && chown(path.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "giving the file to another user needs root";
    secret_key = path;
    write_file(device.dir + "/more.txt", "c0ffee0004dd\n");
    secrets.push_back("c0ffee0004dd");

    Finished imported = station({"import", device.dir + "/more.txt"});
    if (c.err.empty()) {
        EXPECT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(imported.out.rfind("imported 1 key as batch ", 0), 0u) << imported.out;
        return;
    }
    std::string err = "hid_station: " + c.err + "\n";
    err.replace(err.find("FILE"), 4, path);
    EXPECT_EQ(imported.status, 2);
    EXPECT_EQ(imported.err, err);
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFile,
    testing::Values(
        KeyFileCase{"0600", Form::MODE, 0600, ""}, KeyFileCase{"0400", Form::MODE, 0400, ""},
        KeyFileCase{"0640", Form::MODE, 0640,
                    "FILE is readable by its group (mode 0640): keep it readable by its owner "
                    "only (chmod 600)"},
        KeyFileCase{"0644", Form::MODE, 0644,
                    "FILE is readable by others (mode 0644): keep it readable by its owner only "
                    "(chmod 600)"},
        KeyFileCase{"0660", Form::MODE, 0660,
                    "FILE is readable by its group (mode 0660): keep it readable by its owner "
                    "only (chmod 600)"},
        KeyFileCase{"0606", Form::MODE, 0606,
                    "FILE is readable by others (mode 0606): keep it readable by its owner only "
                    "(chmod 600)"},
        KeyFileCase{"0620", Form::MODE, 0620,
                    "FILE is writable by its group (mode 0620): keep it readable by its owner "
                    "only (chmod 600)"},
        KeyFileCase{"another owner", Form::OTHER_OWNER, 0600,
                    "FILE belongs to another user (uid 65534): the pool's secret key must belong "
                    "to the user that runs hid_station (uid 0)"},
        KeyFileCase{"a fifo", Form::FIFO, 0600,
                    "FILE is not a regular file (a fifo): the pool's secret key must be a file"},
        KeyFileCase{"a symbolic link", Form::SYMLINK, 0600,
                    "FILE is a symbolic link: name the pool's secret key's own file"}));

// Whether a core file is in the folder.
bool has_core(const std::string &dir) {
    bool found = false;
    DIR *listing = opendir(dir.c_str());
    for (dirent *entry; listing != nullptr && (entry = readdir(listing)) != nullptr;)
        found = found || std::string(entry->d_name).rfind("core", 0) == 0;
    if (listing != nullptr)
        closedir(listing);
    return found;
}

// Runs a plain program in dir with cores allowed and kills it with SIGSEGV: whether the kernel
// writes cores there at all.
bool cores_are_written(const std::string &dir) {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0)
            _exit(127);
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(200000);
    kill(pid, SIGSEGV);
    int status = 0;
    waitpid(pid, &status, 0);
    bool written = WIFSIGNALED(status) && WCOREDUMP(status) && has_core(dir);
    for (const char *name : {"core", "core.*"})
        std::system(("rm -f " + dir + "/" + name).c_str());
    return written;
}

TEST_F(Station, HoldingTheSecretItWritesNoCoreWhenItCrashes) {
#if defined(__arm__)
    GTEST_SKIP() << "under qemu-arm a signal reaches the emulator, which writes the ARM "
                    "program's core itself";
#endif
    if (read_file("/proc/sys/kernel/core_pattern").rfind("core", 0) != 0)
        GTEST_SKIP() << "core_pattern hands cores to a program, not to a file in the folder";
    std::string dir = device.dir + "/crash";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (!cores_are_written(dir))
        GTEST_SKIP() << "this machine writes no core for a plain program either";

    // import holds the secret, then waits on its file of keys (a fifo with no writer yet).
    std::string fifo = dir + "/keys.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    rlimit before{};
    getrlimit(RLIMIT_CORE, &before);
    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    Running importing = start_station(device, {}, {"import", fifo});
    ASSERT_EQ(chdir(here), 0);
    setrlimit(RLIMIT_CORE, &before);
    int writer = -1;
    for (long long until = now_ms() + 10000; writer < 0 && now_ms() < until; usleep(10000))
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "the station never opened its file of keys";

    Finished crashed = finish_program(importing, SIGSEGV, 10000);
    close(writer);
    printed.push_back(crashed.out);
    printed.push_back(crashed.err);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(crashed.status, 1); // AddressSanitizer takes the signal: it reports it, exits 1
#else
    EXPECT_EQ(crashed.status, 128 + SIGSEGV);
#endif
    EXPECT_FALSE(has_core(dir)) << "a core file was written";
}

// A key as a supplier seals it to the pool, in hexadecimal.
std::string sealed_line(const std::string &key, const std::string &public_hex) {
    unsigned char public_key[crypto_box_PUBLICKEYBYTES];
    sodium_hex2bin(public_key, sizeof public_key, public_hex.c_str(), 64, nullptr, nullptr,
                   nullptr);
    std::string bytes = bytes_of(key);
    std::string box(bytes.size() + crypto_box_SEALBYTES, '\0');
    crypto_box_seal(reinterpret_cast<unsigned char *>(box.data()),
                    reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                    public_key);
    return hex_of(box);
}

TEST_F(Station, SealedKeysWithoutSealedAreRefusedAndNothingIsImported) {
    std::string public_hex = station({"public-key"}).out.substr(0, 64);
    secrets.push_back("5eaded019b27c4e8f06a3d51c8e72b4a");
    // A plain key first: the whole file goes or none of it.
    expect_import_refused(
        {}, "c0ffee0004dd\n" + sealed_line("5eaded019b27c4e8f06a3d51c8e72b4a", public_hex) + "\n",
        "line 2: a key sealed to this pool's public key: import the file "
        "with --sealed");
    // A plain key as long as a sealed one is a key.
    std::string long_key(2 * (16 + crypto_box_SEALBYTES), 'a');
    secrets.push_back(long_key);
    write_file(device.dir + "/long.txt", long_key + "\n");
    Finished imported = station({"import", device.dir + "/long.txt"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(status_text(), status_of(4, 0, 0, 0));
}

} // namespace
