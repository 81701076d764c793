// A station whose pool's secret a PKCS#11 token keeps: a SoftHSM2 token of the test's own, the
// station's secret key file only wrapped by a key that never leaves it.
#include "station_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <p11-kit/p11-kit.h>
#include <sodium.h>
#include <sys/stat.h>

using namespace std::string_literals;

namespace {

const std::string MODULE = "/usr/lib/softhsm/libsofthsm2.so";
const std::string TOKEN_LABEL = "line-1";
const std::string PIN = "4711";
const std::string KEY_LABEL = "hid_station"; // the station's key on the token
// The wrapped file: "hidtokn1", AES-GCM's 12-byte nonce, the 32-byte secret and the tag, its
// purpose the associated data.
constexpr std::size_t NONCE_AT = 8, SEALED_AT = 20, WRAPPED_SIZE = 68;
const std::string PURPOSE = "the pool's secret key";

std::string output_of(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    if (pipe != nullptr)
        pclose(pipe);
    return out;
}

// A logged-in session with the test's token, as any PKCS#11 program opens one.
struct Session {
    CK_FUNCTION_LIST *module = nullptr;
    CK_SESSION_HANDLE handle = 0;
};

bool open_session(Session *session) {
    session->module = p11_kit_module_load(MODULE.c_str(), 0);
    if (session->module == nullptr || p11_kit_module_initialize(session->module) != CKR_OK)
        return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    session->module->C_GetSlotList(CK_TRUE, slots, &count);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        session->module->C_GetTokenInfo(slots[i], &info);
        std::string label(reinterpret_cast<const char *>(info.label), sizeof info.label);
        if (label.substr(0, label.find_last_not_of(' ') + 1) != TOKEN_LABEL)
            continue;
        std::string pin = PIN;
        return session->module->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr,
                                              &session->handle) == CKR_OK &&
               session->module->C_Login(session->handle, CKU_USER,
                                        reinterpret_cast<unsigned char *>(pin.data()),
                                        pin.size()) == CKR_OK;
    }
    return false;
}

void close_session(Session *session) {
    session->module->C_Logout(session->handle);
    session->module->C_CloseSession(session->handle);
    p11_kit_module_finalize(session->module);
    p11_kit_module_release(session->module);
}

// What the wrapped file holds, opened with the station's key on the token (AES-GCM, the file's
// purpose as associated data); "" when it does not open.
std::string unwrapped(const std::string &file) {
    Session session;
    if (file.size() != WRAPPED_SIZE || !open_session(&session))
        return "";
    CK_OBJECT_CLASS key_class = CKO_SECRET_KEY;
    std::string label = KEY_LABEL;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &key_class, sizeof key_class},
                            {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    session.module->C_FindObjectsInit(session.handle, query, 2);
    session.module->C_FindObjects(session.handle, &key, 1, &found);
    session.module->C_FindObjectsFinal(session.handle);
    std::string bytes = file;
    std::string purpose = PURPOSE;
    CK_GCM_PARAMS gcm{};
    gcm.iv_ptr = reinterpret_cast<unsigned char *>(bytes.data() + NONCE_AT);
    gcm.iv_len = 12;
    gcm.iv_bits = 96;
    gcm.aad_ptr = reinterpret_cast<unsigned char *>(purpose.data());
    gcm.aad_len = purpose.size();
    gcm.tag_bits = 128;
    CK_MECHANISM mechanism = {CKM_AES_GCM, &gcm, sizeof gcm};
    std::string clear(48, '\0');
    CK_ULONG length = clear.size();
    bool opened = found == 1 &&
                  session.module->C_DecryptInit(session.handle, &mechanism, key) == CKR_OK &&
                  session.module->C_Decrypt(
                      session.handle, reinterpret_cast<unsigned char *>(bytes.data() + SEALED_AT),
                      WRAPPED_SIZE - SEALED_AT, reinterpret_cast<unsigned char *>(clear.data()),
                      &length) == CKR_OK;
    close_session(&session);
    return opened ? clear.substr(0, length) : "";
}

// The pool's key pair from the secret key file's seed, as the station derives it: its public key
// (hexadecimal) and its secret key.
std::string public_of(const std::string &seed, std::string *secret) {
    unsigned char box_seed[crypto_box_SEEDBYTES];
    unsigned char public_key[crypto_box_PUBLICKEYBYTES], secret_key[crypto_box_SECRETKEYBYTES];
    crypto_kdf_derive_from_key(box_seed, sizeof box_seed, 1, "hidstatn",
                               reinterpret_cast<const unsigned char *>(seed.data()));
    crypto_box_seed_keypair(public_key, secret_key, box_seed);
    *secret = std::string(reinterpret_cast<char *>(secret_key), sizeof secret_key);
    return hex_of(std::string(reinterpret_cast<char *>(public_key), sizeof public_key));
}

class TokenStation : public Station {
  protected:
    Pool pool() const override { return Pool::NONE; }

    void SetUp() override {
        Station::SetUp();
#if defined(__arm__)
        GTEST_SKIP() << "SoftHSM2's module is the PC's (x86-64): the station built for ARM, "
                        "under qemu-arm, can't load it";
#endif
        // A token of the test's own, in a folder of its own.
        token_dir = device.dir + "/token";
        std::filesystem::create_directory(token_dir);
        std::string conf = device.dir + "/softhsm2.conf";
        write_file(conf, "directories.tokendir = " + token_dir +
                             "\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        ASSERT_EQ(std::system(("softhsm2-util --init-token --free --label " + TOKEN_LABEL +
                               " --pin " + PIN + " --so-pin 0815 >/dev/null")
                                  .c_str()),
                  0);
        pin_file = device.dir + "/pin";
        write_file(pin_file, PIN + "\n");
        chmod(pin_file.c_str(), 0600);
        uri = "pkcs11:token=" + TOKEN_LABEL + "?module-path=" + MODULE +
              "&pin-source=file:" + pin_file;
        run_options = {"--token", uri};
        Finished init = station({"init"});
        ASSERT_EQ(init.status, 0) << init.err;
        std::string keys;
        for (const std::string &key : KEYS)
            keys += key + "\n";
        write_file(device.dir + "/keys.txt", keys);
        Finished imported = station({"import", device.dir + "/keys.txt"});
        ASSERT_EQ(imported.status, 0) << imported.err;
    }

    std::string token_dir, pin_file, uri;
};

TEST_F(TokenStation, InitLeavesAKeyThatNeverLeavesTheTokenAndTheFileHoldsTheSecretOnlyWrapped) {
    std::string objects = output_of("pkcs11-tool --module " + MODULE + " --login --pin " + PIN +
                                    " --list-objects 2>/dev/null");
    EXPECT_NE(objects.find("Secret Key Object; AES length 32\n  label:      " + KEY_LABEL +
                           "\n  Usage:      encrypt, decrypt\n"
                           "  Access:     sensitive, always sensitive, never extractable"),
              std::string::npos)
        << objects;

    struct stat info {};
    ASSERT_EQ(stat(secret_key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string wrapped = read_file(secret_key);
    std::string seed = unwrapped(wrapped);
    ASSERT_EQ(seed.size(), 32u) << "the file does not open with the token's key";
    std::string pool_secret;
    EXPECT_EQ(station({"public-key"}).out, public_of(seed, &pool_secret) + "\n");
    // Neither the seed nor the pool's secret key shows in any output or in the database
    // (TearDown), in the wrapped file, or in the token's own files, in any encoding.
    secrets.push_back(hex_of(seed));
    secrets.push_back(hex_of(pool_secret));
    EXPECT_EQ(shown(wrapped, secrets), "") << "in " << secret_key;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(token_dir)) {
        if (!entry.is_regular_file())
            continue;
        EXPECT_EQ(shown(read_file(entry.path()), secrets), "") << "in " << entry.path();
    }

    // init again makes nothing new.
    Finished again = station({"init"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(secret_key), wrapped);

    // The file alone opens nothing.
    run_options.clear();
    std::string console;
    Finished provisioned = provision(make_chip(CHIP_A), &console);
    EXPECT_EQ(provisioned.status, 2);
    EXPECT_EQ(provisioned.err, "hid_station: " + secret_key +
                                   " is no pool's secret key (that is a file of 32 bytes)\n");
    EXPECT_EQ(console.find("r_buff"), std::string::npos) << "a request reached the agent";
}

TEST_F(TokenStation, ProvisionsByteForByteThroughTheToken) {
    provision_first_key(make_chip(CHIP_A));
    EXPECT_EQ(status_text(), status_of(2, 0, 1, 0));
}

// --- stations of their own ---

// The lines of stations, each "NAME PUBLIC_KEY ENROLLED_AT REVOKED_AT", as "NAME PUBLIC_KEY
// revoked|-" (the times vary).
std::string stations_of(const std::string &out) {
    std::string shown;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        std::size_t first = line.find(' '), second = line.find(' ', first + 1),
                    third = line.find(' ', second + 1);
        if (third == std::string::npos)
            return "malformed: " + out;
        shown +=
            line.substr(0, second) + (line.substr(third + 1) == "-" ? " -" : " revoked") + "\n";
    }
    return shown;
}

// The pool and line-1 hold the pool's secret in the token; line-2 has a secret of its own in a
// plain file, line-3 one of its own wrapped by the token.
TEST_F(TokenStation, EachStationItsOwnSecretEnrolledProvisionsAndOnceRevokedIsRefused) {
    std::string line_2 = device.dir + "/line-2.key", line_3 = device.dir + "/line-3.key";
    station_options["line-2"] = {};
    station_options["line-3"] = run_options;
    std::string pool_station = station_key(secret_key);
    std::string public_2 = enroll("line-2", line_2);
    std::string public_3 = enroll("line-3", line_3);
    ASSERT_NE(public_2, "");
    ASSERT_NE(public_3, "");
    EXPECT_NE(public_2, public_3);
    EXPECT_NE(public_2, pool_station);
    // station-key again: the same key, the file as it was.
    std::string file_2 = read_file(line_2), file_3 = read_file(line_3);
    EXPECT_EQ(file_2.size(), 32u);
    EXPECT_EQ(file_3.size(), WRAPPED_SIZE) << "line-3's secret is wrapped by the token";
    EXPECT_EQ(station_key(line_2, "line-2"), public_2);
    EXPECT_EQ(station_key(line_3, "line-3"), public_3);
    EXPECT_EQ(read_file(line_2), file_2);
    EXPECT_EQ(read_file(line_3), file_3);
    struct stat info {};
    ASSERT_EQ(stat(line_2.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No secret of any station shows anywhere, nor the pool's tag key (TearDown looks in every
    // output and the database; here in the files).
    std::string seed_3 = unwrapped(file_3), pool_seed = unwrapped(read_file(secret_key));
    ASSERT_EQ(seed_3.size(), 32u);
    ASSERT_EQ(pool_seed.size(), 32u);
    unsigned char tag_key[32];
    crypto_kdf_derive_from_key(tag_key, sizeof tag_key, 2, "hidstatn",
                               reinterpret_cast<const unsigned char *>(pool_seed.data()));
    for (const std::string &secret :
         {file_2, seed_3, pool_seed, std::string(reinterpret_cast<char *>(tag_key), 32)})
        secrets.push_back(hex_of(secret));
    for (const std::string &file : {line_3, secret_key})
        EXPECT_EQ(shown(read_file(file), secrets), "") << "in " << file;

    EXPECT_EQ(stations_of(station({"stations"}).out), "line-1 " + pool_station + " -\nline-2 " +
                                                          public_2 + " -\nline-3 " + public_3 +
                                                          " -\n");

    SimDevice &a = make_chip(CHIP_A);
    Finished first = provision(a, "line-2");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(key_on(a, KEYS[0]), record_of(KEYS[0]));
    SimDevice &b = make_chip(CHIP_B);
    Finished second = provision(b, "line-3");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(key_on(b, KEYS[1]), record_of(KEYS[1]));

    // line-2's secret under line-3's name: refused before anything is bound or sent.
    station_keys["line-3"] = line_2;
    station_options["line-3"] = {};
    std::string console;
    SimDevice &c = make_chip("c0de0003");
    Agent agent = start_agent(c, {"data"});
    Finished crossed = station({"provision"}, {{agent.host_fd, agent_uevent()}}, "line-3");
    console = stop_agent(agent).out;
    EXPECT_EQ(crossed.status, 2);
    EXPECT_EQ(crossed.err, "hid_station: " + line_2 +
                               " is not the secret of station line-3 (its "
                               "public key is " +
                               public_3 + ")\n");
    EXPECT_EQ(console.find("r_buff"), std::string::npos) << "a request reached the agent";
    // Nor does line-2's secret open line-3's grant: given it as its own, line-2 refuses it before
    // anything is bound, and sends nothing.
    ASSERT_EQ(sql("UPDATE grants SET sealed = (SELECT sealed FROM grants WHERE station = 'line-3')"
                  " WHERE station = 'line-2'"),
              "");
    agent = start_agent(c, {"data"});
    Finished foreign = station({"provision"}, {{agent.host_fd, agent_uevent()}}, "line-2");
    console = stop_agent(agent).out;
    EXPECT_EQ(foreign.status, 2);
    EXPECT_EQ(foreign.err, "hid_station: batch 1's grant to station line-2 is not a grant of that "
                           "batch boxed by the pool's key this station pinned (forged, or made "
                           "before: the pool's holder upgrades the pool with init): nothing "
                           "bound\n");
    EXPECT_EQ(console.find("b1 "), std::string::npos) << "a key request reached the agent";
    // A station that provisions can't import: its secret is not the pool's.
    Finished imported = station({"import", device.dir + "/keys.txt"}, {}, "line-2");
    EXPECT_EQ(imported.status, 2);
    EXPECT_EQ(imported.err.rfind("hid_station: " + line_2 + " is not this pool's secret key", 0),
              0u)
        << imported.err;

    // Revoked: its grants and its sealed tag key gone, its record kept; refused, nothing sent.
    Finished revoked = station({"revoke", "line-2"});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "revoked station line-2\n"
                           "batch 1: 1 free key sealed again under a new data key, as batch 2\n"
                           "resealed 1 free key out of the reach of what station line-2 kept\n");
    EXPECT_EQ(sql_value("SELECT count(*) FROM grants WHERE station = 'line-2'"), "0");
    EXPECT_EQ(sql_value("SELECT count(*) FROM stations WHERE tag_key IS NULL"), "1");
    std::string revoked_at = sql_value("SELECT revoked_at FROM stations WHERE name = 'line-2'");
    SimDevice &d = make_chip("c0de0004");
    std::string flash_before = flash_image(d, 0);
    agent = start_agent(d, {"data"});
    Finished after = station({"provision"}, {{agent.host_fd, agent_uevent()}}, "line-2");
    console = stop_agent(agent).out;
    EXPECT_EQ(after.status, 2);
    EXPECT_EQ(after.err, "hid_station: station line-2 was revoked on " + revoked_at + "\n");
    EXPECT_EQ(console.find("r_buff"), std::string::npos) << "a request reached the agent";
    EXPECT_EQ(flash_image(d, 0), flash_before) << "the chip's flash was written";
    EXPECT_EQ(station({"revoke", "line-2"}).err,
              "hid_station: station line-2 was revoked on " + revoked_at + "\n");
    EXPECT_EQ(stations_of(station({"stations"}).out), "line-1 " + pool_station + " -\nline-2 " +
                                                          public_2 + " revoked\nline-3 " +
                                                          public_3 + " -\n");
    // Key 3 stays free: nothing was bound under the grant that was not line-2's.
    EXPECT_EQ(status_text(), status_of(1, 0, 2, 0));
}

enum class Fault {
    WRONG_PIN,
    WRONG_LABEL,
    NO_MODULE,
    PIN_FILE_OPEN,
    WRAPPED_FILE_OPEN,
    KEY_GONE,
    FILE_DAMAGED
};

struct RefusedCase {
    const char *what;
    Fault fault;
    std::string err; // the whole message; PIN_FILE and KEY_FILE stand for the files
};

class TokenRefused : public TokenStation, public testing::WithParamInterface<RefusedCase> {};

TEST_P(TokenRefused, BeforeAnythingIsBoundOrSent) {
    const RefusedCase &c = GetParam();
    SCOPED_TRACE(c.what);
    if (c.fault == Fault::WRONG_PIN)
        write_file(pin_file, "0000\n");
    else if (c.fault == Fault::WRONG_LABEL)
        run_options[1].replace(run_options[1].find("token=line-1"), 12, "token=line-9");
    else if (c.fault == Fault::NO_MODULE)
        run_options[1].replace(run_options[1].find(MODULE), MODULE.size(),
                               "/usr/lib/softhsm/none.so");
    else if (c.fault == Fault::PIN_FILE_OPEN)
        chmod(pin_file.c_str(), 0644);
    else if (c.fault == Fault::WRAPPED_FILE_OPEN)
        chmod(secret_key.c_str(), 0640);
    else if (c.fault == Fault::KEY_GONE)
        ASSERT_EQ(std::system(("pkcs11-tool --module " + MODULE + " --login --pin " + PIN +
                               " --delete-object --type secrkey --label " + KEY_LABEL +
                               " >/dev/null 2>&1")
                                  .c_str()),
                  0);
    else
        write_file(secret_key, read_file(secret_key).substr(0, WRAPPED_SIZE - 1) + "!");
    std::string err = c.err;
    for (const auto &[name, path] : {std::pair{"PIN_FILE"s, pin_file}, {"KEY_FILE"s, secret_key}})
        if (err.find(name) != std::string::npos)
            err.replace(err.find(name), name.size(), path);

    std::string console;
    Finished provisioned = provision(make_chip(CHIP_A), &console);
    EXPECT_EQ(provisioned.status, 2);
    EXPECT_EQ(provisioned.err, err);
    EXPECT_EQ(console.find("r_buff"), std::string::npos) << "a request reached the agent";
    Finished imported = station({"import", device.dir + "/keys.txt"});
    EXPECT_EQ(imported.status, 2);
    EXPECT_EQ(imported.err, err);

    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    EXPECT_TRUE(record_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenRefused,
    testing::Values(
        RefusedCase{"wrong PIN", Fault::WRONG_PIN, "hid_station: wrong PIN for token \"line-1\"\n"},
        RefusedCase{"no such token", Fault::WRONG_LABEL,
                    "hid_station: no token labelled \"line-9\" in " + MODULE + "\n"},
        RefusedCase{"no module", Fault::NO_MODULE,
                    "hid_station: no PKCS#11 module /usr/lib/softhsm/none.so: No such file or "
                    "directory\n"},
        RefusedCase{"PIN file open to others", Fault::PIN_FILE_OPEN,
                    "hid_station: PIN_FILE is readable by others (mode 0644): keep it readable by "
                    "its owner only (chmod 600)\n"},
        RefusedCase{"wrapped file open to its group", Fault::WRAPPED_FILE_OPEN,
                    "hid_station: KEY_FILE is readable by its group (mode 0640): keep it readable "
                    "by its owner only (chmod 600)\n"},
        RefusedCase{"the token's key gone", Fault::KEY_GONE,
                    "hid_station: token \"line-1\" has no key \"hid_station\": KEY_FILE was "
                    "wrapped by another token\n"},
        RefusedCase{"the file damaged", Fault::FILE_DAMAGED,
                    "hid_station: KEY_FILE does not open with the key \"hid_station\" of token "
                    "\"line-1\" (wrapped by another token's key, or damaged)\n"}));

} // namespace
