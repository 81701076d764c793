#include "keys/token.h"

#include "keys/secret_file.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int IV_SIZE = 12;  // AES-GCM's own nonce size
constexpr int TAG_SIZE = 16; // the full tag
constexpr int KEY_BITS = 256;
constexpr const char *DEFAULT_KEY_LABEL = "hid_station";
constexpr int LABEL_MAX = 64;
constexpr int PIN_MAX = 256;
constexpr int SLOTS_MAX = 64;

// The file: what it is, the nonce, the secret encrypted with the token's key and its tag.
constexpr char MAGIC[8] = {'h', 'i', 'd', 't', 'o', 'k', 'n', '1'};
struct WrappedSecret {
    char magic[sizeof MAGIC];
    std::uint8_t iv[IV_SIZE];
    std::uint8_t sealed[TOKEN_SECRET_SIZE + TAG_SIZE];
};
static_assert(sizeof(WrappedSecret) == sizeof MAGIC + IV_SIZE + TOKEN_SECRET_SIZE + TAG_SIZE);

// The process's one token: its module is loaded once.
struct Token {
    CK_FUNCTION_LIST *module = nullptr;
    CK_SLOT_ID slot = 0;
    char name[33] = {};                 // the token's label, for messages
    char key_label[LABEL_MAX + 1] = {}; // the station's key on it
    unsigned char *pin = nullptr;       // guarded memory
    CK_ULONG pin_length = 0;
    bool pin_pad = false; // the token takes its PIN itself (a reader's keypad)
    // The session in which the PIN was checked, kept for the command's first use of the key:
    // one login a command, not two.
    CK_SESSION_HANDLE checked_session = 0;
    bool checked = false;
};
Token token;

// A PKCS#11 text field: fixed size, padded with spaces.
void copy_padded(char *out, const unsigned char *field, std::size_t size) {
    std::size_t length = size;
    while (length > 0 && field[length - 1] == ' ')
        --length;
    std::memcpy(out, field, length);
    out[length] = '\0';
}

// Loads and starts the module the URI names. Returns 0, or -1 (printed).
int load_module(P11KitUri *uri) {
    const char *path = p11_kit_uri_get_module_path(uri);
    if (path == nullptr) {
        print_error("the --token URI names no module: add "
                    "?module-path=/path/to/the/pkcs11-module.so");
        return -1;
    }
    struct stat info {};
    if (stat(path, &info) != 0) {
        print_error("no PKCS#11 module %s: %s", path, std::strerror(errno));
        return -1;
    }
    token.module = p11_kit_module_load(path, 0);
    if (token.module == nullptr) {
        print_error("can't load the PKCS#11 module %s: %s", path,
                    p11_kit_message() != nullptr ? p11_kit_message() : "not a module");
        return -1;
    }
    CK_RV rv = p11_kit_module_initialize(token.module);
    if (rv != CKR_OK) {
        print_error("the PKCS#11 module %s does not start: %s", path, p11_kit_strerror(rv));
        p11_kit_module_release(token.module);
        token.module = nullptr;
        return -1;
    }
    return 0;
}

// Finds the first token the URI matches. Returns 0, or -1 (printed).
int find_token(P11KitUri *uri) {
    CK_SLOT_ID slots[SLOTS_MAX];
    CK_ULONG count = SLOTS_MAX;
    CK_RV rv = token.module->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) {
        print_error("can't list the PKCS#11 module's tokens: %s", p11_kit_strerror(rv));
        return -1;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (token.module->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
            p11_kit_uri_match_token_info(uri, &info) != 1)
            continue;
        token.slot = slots[i];
        copy_padded(token.name, info.label, sizeof info.label);
        token.pin_pad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        return 0;
    }
    char wanted[33];
    copy_padded(wanted, p11_kit_uri_get_token_info(uri)->label, 32);
    if (wanted[0] != '\0')
        print_error("no token labelled \"%s\" in %s", wanted, p11_kit_uri_get_module_path(uri));
    else
        print_error("no token the --token URI names in %s", p11_kit_uri_get_module_path(uri));
    return -1;
}

// The station's key's label: the URI's object=, else ours. Returns 0, or -1 (printed).
int read_key_label(P11KitUri *uri) {
    CK_ATTRIBUTE *label = p11_kit_uri_get_attribute(uri, CKA_LABEL);
    const char *value = DEFAULT_KEY_LABEL;
    std::size_t length = std::strlen(DEFAULT_KEY_LABEL);
    if (label != nullptr) {
        value = static_cast<const char *>(label->pValue);
        length = label->ulValueLen;
    }
    if (length == 0 || length > LABEL_MAX) {
        print_error("the --token URI's object= must be 1 to %d bytes", LABEL_MAX);
        return -1;
    }
    std::memcpy(token.key_label, value, length);
    token.key_label[length] = '\0';
    return 0;
}

// Reads the PIN file into the PIN's guarded memory; one line, its end left out. Returns 0, or -1
// (printed).
int read_pin_file(const char *path) {
    int fd = secret_file_open(path, "the token's PIN");
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, token.pin, PIN_MAX + 1);
    int error = errno;
    close(fd);
    if (got < 0) {
        print_error("can't read the token's PIN %s: %s", path, std::strerror(error));
        return -1;
    }
    while (got > 0 && (token.pin[got - 1] == '\n' || token.pin[got - 1] == '\r'))
        --got;
    if (got > PIN_MAX) {
        print_error("the token's PIN %s is longer than %d bytes", path, PIN_MAX);
        return -1;
    }
    token.pin_length = static_cast<CK_ULONG>(got);
    return 0;
}

// The PIN, from pin-value= or the file of pin-source=. Returns 0, or -1 (printed).
int read_pin(P11KitUri *uri) {
    token.pin = static_cast<unsigned char *>(sodium_malloc(PIN_MAX + 1));
    if (token.pin == nullptr) {
        print_error("no guarded memory for the token's PIN");
        return -1;
    }
    const char *value = p11_kit_uri_get_pin_value(uri);
    const char *source = p11_kit_uri_get_pin_source(uri);
    if (value != nullptr) {
        std::size_t length = std::strlen(value);
        if (length > PIN_MAX) {
            print_error("the --token URI's PIN is longer than %d bytes", PIN_MAX);
            return -1;
        }
        std::memcpy(token.pin, value, length);
        token.pin_length = static_cast<CK_ULONG>(length);
        return 0;
    }
    if (source != nullptr)
        return read_pin_file(std::strncmp(source, "file:", 5) == 0 ? source + 5 : source);
    if (token.pin_pad)
        return 0;
    print_error("the --token URI gives no PIN: add "
                "pin-source=file:/path/to/the/pin or pin-value=...");
    return -1;
}

// A short session, logged in as the token's user. Returns 0, or -1 (printed).
int begin_session(CK_SESSION_HANDLE *session) {
    if (token.checked) {
        *session = token.checked_session;
        token.checked = false;
        return 0;
    }
    CK_RV rv = token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, session);
    if (rv != CKR_OK) {
        print_error("can't open a session with token \"%s\": %s", token.name, p11_kit_strerror(rv));
        return -1;
    }
    rv = token.module->C_Login(*session, CKU_USER, token.pin_pad ? nullptr : token.pin,
                               token.pin_pad ? 0 : token.pin_length);
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
        return 0;
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE)
        print_error("wrong PIN for token \"%s\"", token.name);
    else if (rv == CKR_PIN_LOCKED)
        print_error("the PIN of token \"%s\" is locked (too many wrong "
                    "tries)",
                    token.name);
    else
        print_error("can't log in to token \"%s\": %s", token.name, p11_kit_strerror(rv));
    token.module->C_CloseSession(*session);
    return -1;
}

void end_session(CK_SESSION_HANDLE session) {
    token.module->C_Logout(session);
    token.module->C_CloseSession(session);
}

// Whether the key object keeps its value inside the token. Returns 0, or -1 (printed).
int check_key_stays(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE;
    CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &sensitive, sizeof sensitive},
                            {CKA_EXTRACTABLE, &extractable, sizeof extractable}};
    if (token.module->C_GetAttributeValue(session, key, flags, 2) == CKR_OK &&
        sensitive == CK_TRUE && extractable == CK_FALSE)
        return 0;
    print_error("the key \"%s\" on token \"%s\" can leave the token (it is not "
                "sensitive and never extractable): give the station a key label of its own "
                "(object=...)",
                token.key_label, token.name);
    return -1;
}

// Finds the station's key on the token. Returns 1 found, 0 when there is none, or -1 (printed).
int find_key(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *key) {
    CK_OBJECT_CLASS key_class = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &key_class, sizeof key_class},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_LABEL, token.key_label, std::strlen(token.key_label)}};
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    CK_RV rv = token.module->C_FindObjectsInit(session, query, 3);
    if (rv == CKR_OK) {
        rv = token.module->C_FindObjects(session, found, 2, &count);
        token.module->C_FindObjectsFinal(session);
    }
    if (rv != CKR_OK) {
        print_error("can't look for the key \"%s\" on token \"%s\": %s", token.key_label,
                    token.name, p11_kit_strerror(rv));
        return -1;
    }
    if (count > 1) {
        print_error("token \"%s\" has several keys labelled \"%s\"", token.name, token.key_label);
        return -1;
    }
    if (count == 0)
        return 0;
    *key = found[0];
    return check_key_stays(session, *key) == 0 ? 1 : -1;
}

// Makes the station's key on the token: AES-256, kept on the token, usable only after a login,
// only to encrypt and decrypt, and never to be read out. Returns 0, or -1 (printed).
int make_key(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *key) {
    CK_OBJECT_CLASS key_class = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ULONG size = KEY_BITS / 8;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_VALUE_LEN, &size, sizeof size},
        {CKA_LABEL, token.key_label, std::strlen(token.key_label)},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_WRAP, &no, sizeof no},
        {CKA_UNWRAP, &no, sizeof no},
        {CKA_SIGN, &no, sizeof no},
        {CKA_VERIFY, &no, sizeof no},
        {CKA_DERIVE, &no, sizeof no},
    };
    CK_MECHANISM generate = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_RV rv = token.module->C_GenerateKey(session, &generate, attributes,
                                           sizeof attributes / sizeof attributes[0], key);
    if (rv != CKR_OK) {
        print_error("token \"%s\" can't make an AES-256 key: %s", token.name, p11_kit_strerror(rv));
        return -1;
    }
    return 0;
}

// The associated data of every file a token wraps. Its bytes are part of every such file made
// since the first: reworded, the files made before would no longer open. It is no message.
constexpr char WRAPPED_SECRET_AAD[] = "the pool's secret key";

CK_GCM_PARAMS gcm_of(const WrappedSecret *file) {
    CK_GCM_PARAMS gcm{};
    gcm.iv_ptr = const_cast<std::uint8_t *>(file->iv);
    gcm.iv_len = IV_SIZE;
    gcm.iv_bits = IV_SIZE * 8;
    gcm.aad_ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(WRAPPED_SECRET_AAD));
    gcm.aad_len = sizeof WRAPPED_SECRET_AAD - 1;
    gcm.tag_bits = TAG_SIZE * 8;
    return gcm;
}

// Encrypts the secret into the file's record with the station's key, made when the token has
// none. Returns 0, or -1 (printed).
int wrap(const std::uint8_t *secret, WrappedSecret *file) {
    CK_SESSION_HANDLE session;
    if (begin_session(&session) != 0)
        return -1;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    int found = find_key(session, &key);
    if (found == 0)
        found = make_key(session, &key) == 0 ? 1 : -1;
    std::memcpy(file->magic, MAGIC, sizeof MAGIC);
    randombytes_buf(file->iv, IV_SIZE);
    CK_GCM_PARAMS gcm = gcm_of(file);
    CK_MECHANISM mechanism = {CKM_AES_GCM, &gcm, sizeof gcm};
    CK_ULONG length = sizeof file->sealed;
    CK_RV rv = CKR_OK;
    if (found == 1) {
        rv = token.module->C_EncryptInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = token.module->C_Encrypt(session, const_cast<std::uint8_t *>(secret),
                                         TOKEN_SECRET_SIZE, file->sealed, &length);
        if (rv != CKR_OK || length != sizeof file->sealed)
            print_error("token \"%s\" can't encrypt with AES-GCM: %s", token.name,
                        p11_kit_strerror(rv));
    }
    end_session(session);
    return found == 1 && rv == CKR_OK && length == sizeof file->sealed ? 0 : -1;
}

// Decrypts the file's record with the station's key into secret. Returns 0, or -1 (printed).
int unwrap(const char *path, const WrappedSecret *file, std::uint8_t *secret) {
    CK_SESSION_HANDLE session;
    if (begin_session(&session) != 0)
        return -1;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    int found = find_key(session, &key);
    if (found == 0)
        print_error("token \"%s\" has no key \"%s\": %s was wrapped by another "
                    "token",
                    token.name, token.key_label, path);
    // Some modules want room for the tag as well: the clear text lands in guarded memory.
    auto *clear = static_cast<std::uint8_t *>(sodium_malloc(sizeof file->sealed));
    CK_ULONG length = sizeof file->sealed;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (found == 1 && clear != nullptr) {
        CK_GCM_PARAMS gcm = gcm_of(file);
        CK_MECHANISM mechanism = {CKM_AES_GCM, &gcm, sizeof gcm};
        rv = token.module->C_DecryptInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = token.module->C_Decrypt(session, const_cast<std::uint8_t *>(file->sealed),
                                         sizeof file->sealed, clear, &length);
        if (rv != CKR_OK || length != TOKEN_SECRET_SIZE)
            print_error("%s does not open with the key \"%s\" of token \"%s\" "
                        "(wrapped by another token's key, or damaged)",
                        path, token.key_label, token.name);
    }
    end_session(session);
    bool opened = found == 1 && clear != nullptr && rv == CKR_OK && length == TOKEN_SECRET_SIZE;
    if (opened)
        std::memcpy(secret, clear, TOKEN_SECRET_SIZE);
    sodium_free(clear);
    return opened ? 0 : -1;
}

} // namespace

int token_open(const char *text) {
    P11KitUri *uri = p11_kit_uri_new();
    int parsed = p11_kit_uri_parse(text, P11_KIT_URI_FOR_OBJECT_ON_TOKEN_AND_MODULE, uri);
    int status = 0;
    if (parsed != P11_KIT_URI_OK) {
        // Not the URI itself: it may hold the PIN.
        print_error("--token takes a PKCS#11 URI (pkcs11:token=...): %s",
                    p11_kit_uri_message(parsed));
        status = -1;
    }
    if (status == 0)
        status = read_key_label(uri);
    if (status == 0)
        status = load_module(uri);
    if (status == 0)
        status = find_token(uri);
    if (status == 0)
        status = read_pin(uri);
    CK_SESSION_HANDLE session = 0;
    if (status == 0)
        status = begin_session(&session);
    token.checked_session = session;
    token.checked = status == 0;
    // The URI's copy of a pin-value= is p11-kit's: wiped before it is freed.
    const char *pin_value = p11_kit_uri_get_pin_value(uri);
    if (pin_value != nullptr)
        sodium_memzero(const_cast<char *>(pin_value), std::strlen(pin_value));
    p11_kit_uri_free(uri);
    if (status != 0)
        token_close();
    return status;
}

bool token_in_use() {
    return token.module != nullptr;
}

int token_make_secret(const char *path, const char *what, std::uint8_t secret[TOKEN_SECRET_SIZE]) {
    int fd = secret_file_create(path, what);
    if (fd == -2)
        return 0;
    if (fd < 0)
        return -1;
    WrappedSecret file{};
    randombytes_buf(secret, TOKEN_SECRET_SIZE);
    bool written = wrap(secret, &file) == 0;
    int error = 0;
    if (written) {
        written =
            write(fd, &file, sizeof file) == static_cast<ssize_t>(sizeof file) && fsync(fd) == 0;
        error = errno;
        if (!written)
            print_error("can't write %s %s: %s", what, path, std::strerror(error));
    }
    written = close(fd) == 0 && written;
    if (written)
        return 1;
    sodium_memzero(secret, TOKEN_SECRET_SIZE);
    unlink(path);
    return -1;
}

int token_read_secret(const char *path, const char *what, std::uint8_t secret[TOKEN_SECRET_SIZE]) {
    int fd = secret_file_open(path, what);
    if (fd < 0)
        return -1;
    WrappedSecret file{};
    struct stat info {};
    ssize_t got = -1;
    if (fstat(fd, &info) == 0 && info.st_size == static_cast<off_t>(sizeof file))
        got = read(fd, &file, sizeof file);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof file) ||
        std::memcmp(file.magic, MAGIC, sizeof MAGIC) != 0) {
        print_error("%s is not %s wrapped by a token (hid_station --token URI init "
                    "makes one)",
                    path, what);
        return -1;
    }
    if (unwrap(path, &file, secret) == 0)
        return 0;
    sodium_memzero(secret, TOKEN_SECRET_SIZE);
    return -1;
}

void token_close() {
    if (token.checked)
        end_session(token.checked_session);
    if (token.pin != nullptr)
        sodium_free(token.pin); // wipes first
    if (token.module != nullptr) {
        p11_kit_module_finalize(token.module);
        p11_kit_module_release(token.module);
    }
    token = Token{};
}
