/*
 * Tests sealing bytes for the current user and the key file this rests on, with POSIX modes and
 * links. The fixture directs the key folder, through an environment variable, into a temporary
 * directory, so each test starts without a key and the first call to protect makes one. The tests
 * then alter the sealed bytes, the key file or its folder and expect a `DataProtectionError`
 * instead of wrong plain text. The last test checks how that error tells bad bytes from a key that
 * cannot be used.
 */
#include "platform/data_protection.h"

#include "testing/test_main/captured_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using platform::DataProtectionError;
using platform::protectForCurrentUser;
using platform::unprotectForCurrentUser;

namespace {

// Points the key folder at a folder of the test's own and restores the setting afterwards.
class DataProtection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_saved = qgetenv(platform::protectionKeyFolderVariable);
        // `qgetenv` returns empty bytes both for an unset variable and for an empty one, so
        // whether it was set is kept separately; TearDown needs it to choose between setting and
        // unsetting.
        m_hadSaved = qEnvironmentVariableIsSet(platform::protectionKeyFolderVariable);
        // The folder is only named here, not made: neither it nor its parent exists until
        // protection creates them.
        useFolder(keyFolder());
    }
    void TearDown() override {
        if (m_hadSaved)
            qputenv(platform::protectionKeyFolderVariable, m_saved);
        else
            qunsetenv(platform::protectionKeyFolderVariable);
    }

    QString keyFolder() const { return m_dir.path() + QStringLiteral("/config/Pelvaro"); }
    QString keyFile() const { return keyFolder() + QStringLiteral("/data-protection.key"); }
    void useFolder(const QString& folder) {
        qputenv(platform::protectionKeyFolderVariable, folder.toLocal8Bit());
    }
    static mode_t modeOf(const QString& path) {
        struct stat status {};
        // `lstat` looks at the entry itself, so a link would not pass with the mode of the file it
        // points to.
        EXPECT_EQ(::lstat(path.toLocal8Bit().constData(), &status), 0);
        return status.st_mode & 0777;
    }

    QTemporaryDir m_dir;

private:
    QByteArray m_saved;
    bool m_hadSaved = false;
};

TEST_F(DataProtection, RoundTripsAndMakesAPrivateKeyOnce) {
    const std::string secret(64, 'a');
    const std::string sealed = protectForCurrentUser(secret);
    // A run of 64 equal bytes will not turn up by chance, so finding it would mean the plain text
    // was stored as it is.
    EXPECT_EQ(sealed.find(secret), std::string::npos);
    EXPECT_EQ(unprotectForCurrentUser(sealed), secret);
    EXPECT_EQ(modeOf(keyFolder()), 0700u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(QFileInfo(keyFile()).size(), 32);
    // No temporary key file is left behind.
    EXPECT_EQ(QDir(keyFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("data-protection.key")});

    // A random nonce per call: the same plain text seals differently, and both open.
    const std::string again = protectForCurrentUser(secret);
    EXPECT_NE(again, sealed);
    EXPECT_EQ(unprotectForCurrentUser(again), secret);
}

// A creation of the key killed before its clean-up leaves its temporary file, a copy of a key,
// for good unless a later run removes it; only those files go.
TEST_F(DataProtection, TheTemporaryFilesOfCutOffKeyCreationsAreRemoved) {
    ASSERT_TRUE(QDir().mkpath(keyFolder()));
    // `mkpath` leaves the mode to the umask. It is set outright because a key folder open to
    // others is refused, which would fail the test for another reason.
    ASSERT_EQ(::chmod(keyFolder().toLocal8Bit().constData(), 0700), 0);
    const QStringList leftovers = {keyFolder() + QStringLiteral("/.data-protection-Ab3xY9"),
                                   keyFolder() + QStringLiteral("/.data-protection-000000")};
    // Near misses: five characters after the prefix instead of six, no leading dot, and an
    // unrelated name.
    const QStringList kept = {keyFolder() + QStringLiteral("/.data-protection-Ab3xY"),
                              keyFolder() + QStringLiteral("/data-protection-Ab3xY9"),
                              keyFolder() + QStringLiteral("/notes")};
    for (const QString& path : leftovers + kept) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        // The files to be kept get the same 32 bytes, the size of a key, so neither size nor
        // content tells the two groups apart.
        file.write(QByteArray(32, 'k'));
    }
    // "folder" happens to have six letters, so the name fits the form and only its being a folder
    // spares it.
    const QString folderOfThatForm = keyFolder() + QStringLiteral("/.data-protection-folder");
    ASSERT_TRUE(QDir().mkdir(folderOfThatForm));

    // Capturing has to start before the call below, during which the removals are logged.
    const testing_support::CapturedLog log;
    const std::string sealed = protectForCurrentUser("secret");
    EXPECT_EQ(unprotectForCurrentUser(sealed), "secret");
    for (const QString& path : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        // Exactly one line for each file: the removal is reported, and the later call to unprotect
        // does not report it again.
        EXPECT_EQ(log.linesWith({path, QStringLiteral("removed")}).size(), 1)
            << log.text().toStdString();
    }
    for (const QString& path : kept)
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    EXPECT_TRUE(QFileInfo(folderOfThatForm).isDir());
    EXPECT_EQ(QFileInfo(keyFile()).size(), 32);
}

TEST_F(DataProtection, WholeFilesAndEmptyTextRoundTrip) {
    std::string file(1 << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks of a power of
    // two; swapped or repeated blocks would show.
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 131 % 251);
    EXPECT_EQ(unprotectForCurrentUser(protectForCurrentUser(file)), file);
    // Empty text is a valid input and must come back as empty text, not as an error.
    EXPECT_EQ(unprotectForCurrentUser(protectForCurrentUser("")), "");
}

// Tampering: every flipped bit of the sealed bytes is refused, as are cut-off bytes.
TEST_F(DataProtection, ChangedBytesAreRefused) {
    const std::string sealed = protectForCurrentUser("the registration secret");
    for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy each time, so exactly one bit differs from the sealed bytes. Going
            // through all of them leaves no part in which a change could pass unnoticed.
            std::string changed = sealed;
            changed[byte] = static_cast<char>(changed[byte] ^ (1 << bit));
            EXPECT_THROW(unprotectForCurrentUser(changed), DataProtectionError)
                << "byte " << byte << " bit " << bit;
        }
    }
    // Starts at length 0, so entirely empty input has to be refused as well.
    for (std::size_t length = 0; length < sealed.size(); ++length)
        EXPECT_THROW(unprotectForCurrentUser(sealed.substr(0, length)), DataProtectionError);
}

// Bytes protected under another user's key (another key folder) do not open.
TEST_F(DataProtection, AnotherKeyDoesNotOpen) {
    const std::string sealed = protectForCurrentUser("secret");
    // Nothing has been made in this folder yet, so the key that sealed the bytes cannot be found
    // there.
    useFolder(m_dir.path() + QStringLiteral("/other"));
    try {
        unprotectForCurrentUser(sealed);
        FAIL() << "opened under another key";
    } catch (const DataProtectionError& error) {
        // The code is part of what callers can rely on, so it is compared exactly.
        EXPECT_EQ(error.code(), "data_protection_failed");
    }
}

TEST_F(DataProtection, RefusesAKeyOthersCanReadOrALink) {
    // Sealing first makes the key file whose mode is changed below, and gives bytes known to be
    // good, so the refusals can only come from the key.
    const std::string sealed = protectForCurrentUser("secret");
    const QByteArray key = keyFile().toLocal8Bit();
    // Readable by the group, readable by others, and readable and writable by the group: any one
    // of them must stop both sealing and opening.
    for (const mode_t mode : {0640, 0604, 0660}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(key.constData(), mode), 0);
        EXPECT_THROW(protectForCurrentUser("secret"), DataProtectionError);
        EXPECT_THROW(unprotectForCurrentUser(sealed), DataProtectionError);
    }
    ASSERT_EQ(::chmod(key.constData(), 0600), 0);
    // The same bytes open once the mode is put back, so the refusals neither replaced nor removed
    // the key.
    EXPECT_EQ(unprotectForCurrentUser(sealed), "secret");

    // A link in the key's place, even to a private key file, is refused.
    const QString elsewhere = m_dir.path() + QStringLiteral("/elsewhere.key");
    // The key is moved rather than copied: it keeps its mode of 0600, and its name becomes free
    // for the link.
    ASSERT_TRUE(QFile::rename(keyFile(), elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, keyFile()));
    EXPECT_THROW(unprotectForCurrentUser(sealed), DataProtectionError);
}

TEST_F(DataProtection, RefusesAKeyFolderOthersCanWriteOrOfTheWrongSize) {
    const std::string sealed = protectForCurrentUser("secret");
    const QByteArray folder = keyFolder().toLocal8Bit();
    // Whoever can write to the folder can swap the key file, however strict the mode of the file
    // itself is.
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    EXPECT_THROW(unprotectForCurrentUser(sealed), DataProtectionError);
    // Put back so that the next refusal can come only from the size of the key.
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);

    QFile key(keyFile());
    ASSERT_TRUE(key.open(QIODevice::Append));
    key.write("x");
    // Closing flushes the buffered byte; without it the key on disk might still have its valid 32
    // bytes instead of 33 when it is read.
    key.close();
    EXPECT_THROW(unprotectForCurrentUser(sealed), DataProtectionError);
}

// What a failure says about the bytes decides whether a store holding them is given up.
TEST_F(DataProtection, OnlyBytesThatDoNotOpenAreBadData) {
    const std::string sealed = protectForCurrentUser("secret");
    // Turns each outcome into a word so that one comparison tells all three apart. An exception of
    // another type is not caught and fails the test.
    const auto causeOf = [](const std::string& bytes) {
        try {
            unprotectForCurrentUser(bytes);
        } catch (const DataProtectionError& error) {
            return error.badData() ? "bad data" : "unavailable";
        }
        return "opened";
    };
    std::string altered = sealed;
    altered.back() = char(altered.back() ^ 1);
    EXPECT_STREQ(causeOf(altered), "bad data");
    // Bytes that were never sealed count as bad too: no repair of the key would make them open.
    EXPECT_STREQ(causeOf("never protected"), "bad data");

    const QByteArray key = keyFile().toLocal8Bit();
    // From here on the sealed bytes are intact and only the key is at fault. Calling that bad data
    // would have a store given up that could still be read later.
    ASSERT_EQ(::chmod(key.constData(), 0640), 0);
    EXPECT_STREQ(causeOf(sealed), "unavailable");
    ASSERT_EQ(::chmod(key.constData(), 0600), 0);
    const QString elsewhere = m_dir.path() + QStringLiteral("/elsewhere.key");
    ASSERT_TRUE(QFile::rename(keyFile(), elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, keyFile()));
    EXPECT_STREQ(causeOf(sealed), "unavailable");
    // This removes the link, not the key it points to, and has to come first because
    // `QFile::rename` does not overwrite an existing file.
    ASSERT_TRUE(QFile::remove(keyFile()));
    ASSERT_TRUE(QFile::rename(elsewhere, keyFile()));
    // With the key back in place the same bytes open, which shows that "unavailable" was a passing
    // state.
    EXPECT_STREQ(causeOf(sealed), "opened");
}

} // namespace
