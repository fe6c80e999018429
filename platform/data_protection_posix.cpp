// The POSIX stand-in for the data-protection API: a secret box under a per-user key file.
#include "platform/data_protection.h"

#include "platform/random.h"

#include <QLoggingCategory>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

Q_LOGGING_CATEGORY(protectionLog, "pelvaro.platform.data_protection")

constexpr unsigned char formatVersion = 1;
// Protected data is one version byte, the nonce, then the authentication tag with the ciphertext.
// Both public functions rely on this layout, so changing it makes stored data unreadable unless
// the version changes and the old form is still handled.
constexpr std::size_t headerBytes = 1 + crypto_secretbox_NONCEBYTES;
constexpr const char* keyFileName = "data-protection.key";

// The key could not be had: nothing is known about the bytes.
[[noreturn]] void fail(const std::string& what) {
    throw DataProtectionError("data protection: " + what, DataProtectionError::Cause::unavailable);
}

// For verdicts on the bytes themselves. A failure to get the key must go through fail, or a caller
// would take intact data for damaged.
[[noreturn]] void failBadData(const std::string& what) {
    throw DataProtectionError("data protection: " + what, DataProtectionError::Cause::badData);
}

[[noreturn]] void failErrno(const std::string& what) {
    // Uses errno as the failed call left it, so no other system call may come in between.
    fail(what + ": " + std::strerror(errno));
}

// Holds the secret key and wipes it on destruction, also when an exception unwinds. Copying is
// barred so that no second copy of the object escapes the wipe.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }

    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
};

class Descriptor {
public:
    // Takes ownership of the descriptor. A negative one is accepted, so the result of an open can
    // be wrapped first and tested afterwards.
    explicit Descriptor(int fd)
        : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string keyFolder() {
    // An empty variable counts as unset. The value is used as it stands, while XDG_CONFIG_HOME is
    // passed over unless absolute, and a HOME that is not absolute is a failure.
    if (const char* folder = std::getenv(protectionKeyFolderVariable); folder && *folder)
        return folder;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::string(config) + "/Pelvaro";
    const char* home = std::getenv("HOME");
    if (!home || *home != '/')
        fail("no home folder for the key");
    return std::string(home) + "/.config/Pelvaro";
}

// "<owner> <mode>" of an entry, for a refusal of one that is not private.
std::string ownerAndMode(const struct stat& status) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "owner " + std::to_string(status.st_uid) + ", mode " + mode;
}

void makeFolders(const std::string& folder) {
    // Parents take the usual mode; only the key's own folder is private.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            failErrno("cannot make " + parent);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        failErrno("cannot make the key folder " + folder);
    // EEXIST tells only that something has the name, and mkdir leaves an existing folder's mode
    // alone, so kind, owner and mode are examined in either case.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        failErrno("cannot read the key folder " + folder);
    if (!S_ISDIR(status.st_mode))
        fail("something other than a folder stands where the key folder should be: " + folder);
    if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0)
        fail("the key folder is not private to this user (" + ownerAndMode(status) +
             "): " + folder);
}

// Accepts only a regular file of exactly one key that this user owns and nobody else can use.
void readKey(int fd, const std::string& path, Key& key) {
    // Examines the open file rather than its name, so the checks and the read below concern the
    // same file even if the name changes hands meanwhile.
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        failErrno("cannot read the key file " + path);
    if (S_ISDIR(status.st_mode))
        fail("a folder stands where the key file should be: " + path);
    if (!S_ISREG(status.st_mode))
        fail("the key file is no regular file: " + path);
    // Any permission for group or others is refused: 0600 and 0400 pass, 0640 does not.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        fail("the key file is not private to this user (" + ownerAndMode(status) + "): " + path);
    if (status.st_size != static_cast<off_t>(key.bytes.size()))
        fail("the key file has the wrong size (" + std::to_string(status.st_size) + " bytes, not " +
             std::to_string(key.bytes.size()) + "): " + path);
    std::size_t done = 0;
    // A read may give fewer bytes than asked for, so it is repeated until the key is full.
    while (done < key.bytes.size()) {
        const ssize_t got = ::read(fd, key.bytes.data() + done, key.bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early, having shrunk since the size check. That sets no errno,
        // hence the plain fail.
        if (got <= 0)
            fail("cannot read the key file " + path);
        done += static_cast<std::size_t>(got);
    }
}

void writeAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    // A write may take only part of the data; the rest follows in the next round.
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            failErrno("cannot write the key file");
        done += static_cast<std::size_t>(wrote);
    }
}

// Shared by createKey and removeTemporaryKeys, which recognizes leftovers by this prefix and six
// more characters. It must never match the key file's own name.
constexpr std::string_view temporaryPrefix = ".data-protection-";

// Writes a new key under a temporary name and links it into place, so the key file appears
// whole or not at all; a concurrent creator's key wins and is read instead.
void createKey(const std::string& folder, const std::string& path) {
    // In the key's own folder, because a hard link cannot cross file systems. mkstemp replaces the
    // six X in place, so the string then holds the real name.
    std::string temporary = folder + "/" + std::string(temporaryPrefix) + "XXXXXX";
    Descriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0)
        failErrno("cannot create the key file");
    // Removes the temporary name on every way out. After a successful link the key file keeps the
    // content under its own name. Declared after the descriptor test, so a failed mkstemp leaves
    // nothing to unlink.
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlink{temporary};
    Key key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    if (::fchmod(fd.get(), 0600) != 0)
        failErrno("cannot protect the key file");
    writeAll(fd.get(), key.bytes.data(), key.bytes.size());
    // Flushed before it is linked, so the key's name never leads to content still waiting to be
    // written. The link then fails if the name exists, where a rename would replace a key that
    // data may already be sealed under.
    if (::fsync(fd.get()) != 0)
        failErrno("cannot write the key file");
    // ENOENT: the temporary file was cleared away as a leftover by one who had read a key, so a
    // key is in place.
    if (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST || errno == ENOENT)
        return;
    failErrno("cannot create the key file");
}

// Removes, once per folder and process, the temporary files of key creations that were cut off
// before their clean-up; called only once a key was read, so no creation needs them any more.
void removeTemporaryKeys(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> cleared;
    // Held to the end, so the set and the removal are never used by two threads at once.
    const std::lock_guard lock(mutex);
    // The folder is noted before it is listed, so a listing that fails is not tried again in this
    // process.
    if (!cleared.insert(folder).second)
        return;
    std::vector<std::string> found;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name.size() == temporaryPrefix.size() + 6 && name.starts_with(temporaryPrefix))
                found.push_back(folder + "/" + std::string(name));
        }
        ::closedir(listing);
    }
    for (const std::string& temporary : found) {
        // Links, folders and other special entries that happen to fit the pattern are left alone.
        struct stat status {};
        if (::lstat(temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::unlink(temporary.c_str()) == 0)
            qCInfo(protectionLog).nospace() << "removed " << temporary.c_str()
                                            << ", left by a creation of the key that was cut off";
    }
}

void loadKey(Key& key) {
    ensureSodium();
    const std::string folder = keyFolder();
    makeFolders(folder);
    const std::string path = folder + "/" + keyFileName;
    // The first round usually finds the key. If there is none, createKey makes one and the second
    // round reads it from the file, so that processes racing to create it all end up with the key
    // that won.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // With O_NOFOLLOW a link at the key's name makes the open fail instead of leading to
        // another file.
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0) {
            readKey(fd.get(), path, key);
            removeTemporaryKeys(folder);
            return;
        }
        // Only a missing file leads to creation. A key that exists but cannot be opened is
        // reported.
        if (errno != ENOENT)
            failErrno("cannot open the key file " + path);
        createKey(folder, path);
    }
    // Reached when the key file is missing again right after its creation.
    fail("cannot open the key file " + path);
}

} // namespace

std::string protectForCurrentUser(std::string_view plain) {
    Key key;
    loadKey(key);
    // The result is longer than the input by a fixed amount: with a 24-byte nonce and a 16-byte
    // tag, 10 bytes become 51.
    std::string out(headerBytes + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = formatVersion;
    // A fresh nonce for each call, as one must not serve twice under the same key. It is stored in
    // the clear because opening needs it, and it makes equal inputs give different results.
    randombytes_buf(bytes + 1, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(bytes + headerBytes,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              bytes + 1, key.bytes.data()) != 0)
        fail("cannot seal");
    return out;
}

std::string unprotectForCurrentUser(std::string_view protectedBytes) {
    // Comes before the key is loaded, so foreign bytes are reported as bad data even when no key
    // can be had. The size test also guards the read of the first byte and keeps the subtraction
    // below from wrapping; the shortest accepted input yields an empty string.
    if (protectedBytes.size() < headerBytes + crypto_secretbox_MACBYTES ||
        static_cast<unsigned char>(protectedBytes[0]) != formatVersion)
        failBadData("not protected data");
    Key key;
    loadKey(key);
    const auto* bytes = reinterpret_cast<const unsigned char*>(protectedBytes.data());
    std::string out(protectedBytes.size() - headerBytes - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified before anything is decrypted. Another key and altered bytes look the
    // same here, so both are reported as bad data.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                   bytes + headerBytes, protectedBytes.size() - headerBytes,
                                   bytes + 1, key.bytes.data()) != 0)
        failBadData("the protected data does not open with this user's key");
    return out;
}

} // namespace platform
