/*
 * Checks the credential store against real files: what it returns, what it leaves on disk and what
 * it logs. Tests reach it through small awaiting helpers, or plant bytes through the fixture and
 * then see how the store reacts. Three kinds of trouble are kept apart: a bad record costs one
 * entry, a file whose content is unusable is moved aside, and a file or key that cannot be had
 * fails the operation with nothing touched. Strict reads report a bad record, while forgiving ones
 * delete it. Tests that change the environment, a mode or the key put it back themselves, because
 * later cases in the same process rely on it.
 */
#include "brismal/runtime/secure_store.h"

#include "secure_store_fixture.h"

#include "platform/file_system.h"
#include "testing/test_main/write_file.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#if defined(__unix__)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>

#include <optional>
#include <vector>

using brismal::CredentialStore;
using brismal::RecordCheck;
using brismal_tests::awaitedFailure;
using testing_support::await;
namespace json = platform::json;

namespace {

// Wraps the asynchronous store calls so that a test reads as plain steps; each helper awaits its
// task before it returns, and an exception from the store passes through to the caller.
class SecureStore : public brismal_tests::SecureStoreFixture {
protected:
    // Forgiving by default, so a read that must not change a bad record has to ask for strict.
    std::optional<json::object> read(const std::string& key,
                                     RecordCheck check = RecordCheck::forgiving) {
        return await(store().read(key, check));
    }
    void write(const std::string& key, const json::object& value) {
        await(store().write(key, value));
    }

#if defined(__unix__)
    static mode_t modeOf(const QString& path) {
        struct stat status {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
        // The mask drops the file type bits, leaving the permissions to compare with values such
        // as 0600.
        return status.st_mode & 0777;
    }
#endif
    // Tells a file left alone from one replaced by an equal copy: a rename puts another file at
    // the path, which comparing bytes would not show.
    static platform::FileIdentity identityOf(const QString& path) {
        return platform::hostFileSystem().status(path).identity;
    }
};

// Asked twice because the two states differ: first there is no store file at all, then there is
// one that holds only another key.
TEST_F(SecureStore, AKeyNeverWrittenIsNoneStrictOrNot) {
    EXPECT_EQ(read("missing"), std::nullopt);
    EXPECT_EQ(read("missing", RecordCheck::strict), std::nullopt);
    write("other", {{"a", 1}});
    EXPECT_EQ(read("missing"), std::nullopt);
    EXPECT_EQ(read("missing", RecordCheck::strict), std::nullopt);
}

TEST_F(SecureStore, WritesReplaceOneEntryAndRemoveDropsIt) {
    write("identity", {{"serverId", "s1"}, {"privateKey", "k1"}});
    write("prefs", {{"closeToTray", false}});
    // The second value has no privateKey, so the read below also shows that a write replaces the
    // whole value instead of merging fields.
    write("identity", {{"serverId", "s2"}});

    EXPECT_EQ(read("identity", RecordCheck::strict), (json::object{{"serverId", "s2"}}));
    EXPECT_EQ(read("prefs"), (json::object{{"closeToTray", false}}));

    await(store().remove("identity"));
    EXPECT_EQ(read("identity"), std::nullopt);
    EXPECT_EQ(read("prefs"), (json::object{{"closeToTray", false}}));
    // Values are kept as JSON text.
    EXPECT_EQ(openedStore(), R"({"prefs":"{\"closeToTray\":false}"})");
}

TEST_F(SecureStore, RemovingAMissingKeyLeavesTheFileAlone) {
    await(store().remove("never"));
    // Removing from a store with no file must not create one.
    EXPECT_FALSE(QFileInfo::exists(storeFile()));

    write("kept", {{"a", 1}});
    // The identity is taken after the write, so a remove that rewrote the same entries through a
    // new file would be noticed.
    const platform::FileIdentity before = identityOf(storeFile());
    await(store().remove("never"));
    EXPECT_EQ(identityOf(storeFile()), before);
}

TEST_F(SecureStore, TheFileIsPrivateAndNeverHoldsAValueInTheClear) {
    const std::string secret = "c2LmoaB3TIzcgU3oGNJozdufqT7jOKDvTFR4Lkv6HKO=";
    write("brismal_vesk_identity_v2", {{"serverId", "server-1"}, {"privateKey", secret}});

    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // Key names and field names are searched for as well as the secret, since they too would tell
    // what the store holds.
    EXPECT_FALSE(onDisk.contains(QByteArray::fromStdString(secret)));
    EXPECT_FALSE(onDisk.contains("server-1"));
    EXPECT_FALSE(onDisk.contains("privateKey"));
    EXPECT_FALSE(onDisk.contains("brismal_vesk_identity_v2"));

#if defined(__unix__)
    EXPECT_EQ(modeOf(storeFile()), 0600u);
    EXPECT_EQ(modeOf(storeFolder()), 0700u);
    // The parent folder is made on the way to the store folder and has to be as private as the
    // last one.
    EXPECT_EQ(modeOf(dataFolder() + QStringLiteral("/Tarnhollow")), 0700u);
#endif
    // The temporary file was renamed into place, not left beside it.
    EXPECT_EQ(QDir(storeFolder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(storeFile()).fileName()});
}

TEST_F(SecureStore, AValueThatIsNoObjectFailsStrictReadsAndIsDeletedByForgivingOnes) {
    // Each value is valid text as far as the outer file goes, but its content is an array, a
    // number, a string, broken JSON or nothing, so none of them gives an object.
    for (const std::string value : {"[]", "5", "\"text\"", "{not json", ""}) {
        SCOPED_TRACE(value);
        json::object file{{"record", value}, {"other", "{}"}};
        // The seal and the outer object are sound, so any failure comes from this one record and
        // not from the file as a whole.
        writeSealedStore(platform::dumpJson(file));

        EXPECT_EQ(awaitedFailure(store().read("record", RecordCheck::strict)),
                  "invalid_secure_record");
        // A strict read leaves the entry for the next strict read to refuse again.
        EXPECT_EQ(awaitedFailure(store().read("record", RecordCheck::strict)),
                  "invalid_secure_record");

        // The forgiving read removes the entry, which is why the strict read after it finds none
        // where it failed before.
        EXPECT_EQ(read("record"), std::nullopt);
        EXPECT_EQ(read("record", RecordCheck::strict), std::nullopt);
        // Only the bad record went; its neighbour in the same file is still readable.
        EXPECT_EQ(read("other", RecordCheck::strict), json::object{});
    }
}

TEST_F(SecureStore, AnUnusableFileIsMovedAsideAndThatReadFails) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::string code;
    };
    // The first three cases fail while the seal is opened. The last two open well but their text
    // is not a JSON object, so they give the other code.
    const std::vector<Case> cases = {
        {"not sealed", QByteArray("plain bytes that were never protected"),
         "data_protection_failed"},
        {"empty", QByteArray(), "data_protection_failed"},
        {"sealed under another key",
         [] {
             // Seals an empty object with the current key, then flips the lowest bit of the last
             // byte, so 0x41 would become 0x40. One changed bit is enough for opening to fail.
             QByteArray sealed = QByteArray::fromStdString(platform::protectForCurrentUser("{}"));
             sealed[sealed.size() - 1] = char(sealed[sealed.size() - 1] ^ 1);
             return sealed;
         }(),
         "data_protection_failed"},
        {"not JSON", QByteArray::fromStdString(platform::protectForCurrentUser("{\"a\":")),
         "invalid_secure_store"},
        {"not an object", QByteArray::fromStdString(platform::protectForCurrentUser("[\"a\"]")),
         "invalid_secure_store"},
    };
    // Grows over the whole loop, because the files moved aside by earlier cases must survive the
    // later ones.
    std::vector<QByteArray> setAside;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        writeRawStore(item.bytes);
        brismal_tests::CapturedLog log;
        EXPECT_EQ(awaitedFailure(store().read("identity", RecordCheck::strict)), item.code);
        EXPECT_FALSE(QFileInfo::exists(storeFile()));

        // Kept whole under a new name beside it, every earlier one still there as it was.
        setAside.push_back(item.bytes);
        const QStringList aside = asideFiles();
        ASSERT_EQ(aside.size(), qsizetype(setAside.size()));
        // Relies on name order being the order in which files were moved aside: in the third case
        // there are three files, and index 2 must hold that case's bytes.
        for (qsizetype i = 0; i < aside.size(); ++i)
            EXPECT_EQ(bytesOf(aside[i]), setAside[std::size_t(i)]) << aside[i].toStdString();
        // The last name is the newest; the log has to give its path so that the user can find the
        // file.
        const QString moved = aside.back();
        EXPECT_TRUE(log.text().contains(moved)) << log.text().toStdString();

        // Later reads find an empty store, and writes work again.
        EXPECT_EQ(read("identity", RecordCheck::strict), std::nullopt);
        write("identity", {{"serverId", "new"}});
        EXPECT_EQ(read("identity", RecordCheck::strict), (json::object{{"serverId", "new"}}));
        // Clears the usable store just written, so that the next case plants its bytes at an empty
        // path; the files moved aside stay.
        ASSERT_TRUE(QFile::remove(storeFile()));
    }
}

TEST_F(SecureStore, AWriteOverAnUnusableFileFailsAndKeepsItAside) {
    writeRawStore("garbage");
    // A write keeps the other entries, so it has to open the existing file first. When that fails
    // the new value is not stored, and the caller learns that the old content was lost to the
    // store.
    EXPECT_EQ(awaitedFailure(store().write("a", {{"x", 1}})), "data_protection_failed");
    EXPECT_FALSE(QFileInfo::exists(storeFile()));
    ASSERT_EQ(asideFiles().size(), 1);
    EXPECT_EQ(bytesOf(asideFiles().front()), QByteArray("garbage"));
    // The same write now succeeds, since the path is empty after the move.
    write("a", {{"x", 1}});
    EXPECT_EQ(read("a"), (json::object{{"x", 1}}));
    // Checked again after the retry: the successful write must not touch or replace the copy set
    // aside.
    EXPECT_EQ(bytesOf(asideFiles().front()), QByteArray("garbage"));
}

TEST_F(SecureStore, EntriesWhoseValueIsNoTextAreDropped) {
    writeSealedStore(R"({"good":"{\"x\":1}","number":5,"object":{"y":1},"null":null})");
    EXPECT_EQ(read("good", RecordCheck::strict), (json::object{{"x", 1}}));
    // Even a strict read gives none here. A value that is not a string is treated as no entry,
    // unlike a string whose text is no object, which strict reads refuse.
    EXPECT_EQ(read("number", RecordCheck::strict), std::nullopt);
    EXPECT_EQ(read("object", RecordCheck::strict), std::nullopt);
    EXPECT_EQ(read("null", RecordCheck::strict), std::nullopt);

    write("added", {});
    // The write saved only the entries that had survived loading, so the number, the object and
    // the null are gone from the file, and the new key follows the old one.
    EXPECT_EQ(openedStore(), R"({"good":"{\"x\":1}","added":"{}"})");
}

#if defined(__unix__)
// Links and modes of POSIX make the unreadable files here.
TEST_F(SecureStore, AFileThatCannotBeReadFailsEveryOperationAndIsLeftAsItIs) {
    // One way to make the store file unreadable. The loop calls make, then the operations, then
    // intact, and undo last, so undo may assume that the thing made is still in place.
    struct Case {
        const char* name;
        // Puts the unreadable thing in place of the store file.
        std::function<void()> make;
        // Whether what was made is still there, untouched.
        std::function<bool()> intact;
        std::function<void()> undo;
    };
    const QByteArray path = QFile::encodeName(storeFile());
    std::vector<Case> cases = {
        {"a folder in its place", [&] { ASSERT_TRUE(QDir().mkpath(storeFile())); },
         [&] { return QFileInfo(storeFile()).isDir(); },
         [&] { ASSERT_TRUE(QDir(storeFile()).removeRecursively()); }},
        {"a link to itself",
         [&] {
             // symlink does not create parent folders, and this case may run when the store folder
             // is not there yet.
             QDir().mkpath(storeFolder());
             // Following a link that names itself never reaches a file, so opening it fails while
             // the link itself still exists.
             ASSERT_EQ(::symlink(path.constData(), path.constData()), 0);
         },
         [&] {
             char target[4096] = {};
             // readlink looks at the link without following it and adds no terminating zero, so
             // the returned length bounds the comparison.
             const ssize_t length = ::readlink(path.constData(), target, sizeof target - 1);
             return length > 0 && QByteArray(target, length) == path;
         },
         [&] { ASSERT_EQ(::unlink(path.constData()), 0); }},
    };
    // Root reads every file whatever its mode.
    if (::geteuid() != 0) {
        // With mode 0 the content is sound but cannot be opened, so treating it as unusable would
        // cost a good identity.
        cases.push_back(
            {"a store this user may not read",
             [&] {
                 write("brismal_vesk_identity_v2", {{"serverId", "s1"}, {"privateKey", "k1"}});
                 ASSERT_EQ(::chmod(path.constData(), 0), 0);
             },
             [&] {
                 ::chmod(path.constData(), 0600);
                 // The mode has to be lifted for this look inside, and it is set back to 0
                 // afterwards so that the check leaves the case as it found it.
                 const bool kept = read("brismal_vesk_identity_v2", RecordCheck::strict) ==
                                   json::object{{"serverId", "s1"}, {"privateKey", "k1"}};
                 ::chmod(path.constData(), 0);
                 return kept;
             },
             [&] { ASSERT_TRUE(QFile::remove(storeFile())); }});
    }
    // True only for a file system error. Another exception, or none, gives false, so an operation
    // that fails for the wrong reason does not pass.
    const auto failsOnTheFile = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const platform::FileSystemError&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        item.make();
        // Both kinds of read, a write and a remove are tried on the same state; the check that it
        // is intact comes after all four, so it covers them together.
        EXPECT_TRUE(failsOnTheFile([&] { read("brismal_vesk_identity_v2", RecordCheck::strict); }));
        EXPECT_TRUE(failsOnTheFile([&] { read("prefs"); }));
        EXPECT_TRUE(failsOnTheFile([&] { write("prefs", {{"closeToTray", false}}); }));
        EXPECT_TRUE(failsOnTheFile([&] { await(store().remove("prefs")); }));
        EXPECT_TRUE(item.intact());
        // A file that could not be read is no unusable store: nothing is moved aside.
        EXPECT_TRUE(asideFiles().isEmpty());
        item.undo();
    }
}
#endif

#if defined(__unix__)
// The key file is the stand-in for the data-protection API of Windows, which keeps no file.
// One failed load of the key must not cost the identity and the paired phones: the store's
// bytes are not known to be bad, so the operation fails and the file stays for the next try.
TEST_F(SecureStore, AKeyThatCannotBeHadFailsTheOperationAndLeavesTheFileAsItIs) {
    const json::object identity{{"serverId", "s1"}, {"privateKey", "k1"}};
    // This write must come before the key is read below, because using the store is what puts a
    // key file in the fixture's key folder.
    write("brismal_vesk_identity_v2", identity);
    const QByteArray stored = bytesOf(storeFile());
    const QString folder = m_dir.filePath(QStringLiteral("key"));
    const QString key = folder + QStringLiteral("/data-protection.key");
    const QString away = m_dir.filePath(QStringLiteral("key-away"));
    // Kept in memory so that the case which changes the key file's size can restore it byte for
    // byte.
    const QByteArray keyBytes = bytesOf(key);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
    };
    // Shared by the cases that put something else at the key's path; that thing must be removed
    // first, or the rename has no free place to go to.
    const auto keyFileBack = [&] { ASSERT_TRUE(QFile::rename(away, key)); };
    const std::vector<Case> cases = {
        {"the key file is a link (ELOOP)",
         [&] {
             ASSERT_TRUE(QFile::rename(key, away));
             // The link leads to the right key bytes, so the refusal is about the link and not
             // about the content.
             ASSERT_TRUE(QFile::link(away, key));
         },
         [&] {
             ASSERT_TRUE(QFile::remove(key));
             keyFileBack();
         }},
        {"a folder in the key file's place",
         [&] {
             ASSERT_TRUE(QFile::rename(key, away));
             ASSERT_TRUE(QDir().mkdir(key));
         },
         [&] {
             ASSERT_TRUE(QDir().rmdir(key));
             keyFileBack();
         }},
        {"the key file has the wrong size",
         [&] {
             QFile file(key);
             ASSERT_TRUE(file.open(QIODevice::Append));
             // One byte too many is enough. The undo truncates the file and writes the saved
             // bytes, since appending cannot take the extra byte away.
             file.write("x");
         },
         [&] {
             QFile file(key);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(keyBytes);
         }},
        {"the key folder is not private",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0); },
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0); }},
        {"a file in the key folder's place",
         [&] {
             // The whole key folder moves to the spare path with the key inside, so one rename
             // brings both back.
             ASSERT_TRUE(QFile::rename(folder, away));
             QFile file(folder);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         [&] {
             ASSERT_TRUE(QFile::remove(folder));
             ASSERT_TRUE(QFile::rename(away, folder));
         }},
        {"no home folder",
         [&] {
             // All three variables are unset so that none of them can name a place for the key.
             qunsetenv(platform::protectionKeyFolderVariable);
             qunsetenv("XDG_CONFIG_HOME");
             qunsetenv("HOME");
         },
         [&] { qputenv(platform::protectionKeyFolderVariable, QFile::encodeName(folder)); }},
    };
    // Saved before the first case runs, because the last one unsets these variables and the loop
    // restores them after each case.
    const QByteArray home = qgetenv("HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    const bool hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        item.make();
        EXPECT_EQ(awaitedFailure(store().read("brismal_vesk_identity_v2", RecordCheck::strict)),
                  "data_protection_failed");
        EXPECT_EQ(awaitedFailure(store().write("prefs", {{"closeToTray", false}})),
                  "data_protection_failed");
        // Removing has to open the store too, so it fails like the others instead of reporting
        // success for an entry it could not see.
        EXPECT_EQ(awaitedFailure(store().remove("brismal_vesk_identity_v2")),
                  "data_protection_failed");
        // Byte equality covers the failed write and the failed remove as well as the read: none of
        // them rewrote the file.
        EXPECT_EQ(bytesOf(storeFile()), stored);
        EXPECT_TRUE(asideFiles().isEmpty());
        item.undo();
        qputenv("HOME", home);
        // A variable that was unset at the start stays unset instead of coming back empty.
        if (hadConfig)
            qputenv("XDG_CONFIG_HOME", config);
        // The old entry opens again once the key is back, which also shows that no fresh key was
        // put in its place during the failure.
        EXPECT_EQ(read("brismal_vesk_identity_v2", RecordCheck::strict), identity);
    }
}
#endif

#if defined(__unix__)
// A folder that cannot be flushed is a POSIX mode; Windows flushes no folders.
// Once the new file is renamed into place, the next start reads it: a folder flush that fails
// after the rename must not report the write as failed. Here the folder cannot be opened for
// its flush (writable, not readable) by the user who writes.
TEST_F(SecureStore, AWriteWhoseFolderCannotBeFlushedReportsWhatTheNextReadFinds) {
    // Root opens every folder whatever its mode: the writer then runs as another user.
    constexpr uid_t other = 65534;
    const bool root = ::geteuid() == 0;
    ASSERT_TRUE(QDir().mkpath(storeFolder()));
    if (root) {
        // Climbs from the store folder to the temporary folder and hands each over: Pelvaro,
        // Tarnhollow, data, then the temporary folder itself. The parent of that no longer begins
        // with the temporary path, so the loop ends there. Without this the other user could not
        // get through to the store.
        for (QString folder = storeFolder(); folder.startsWith(m_dir.path());
             folder = QFileInfo(folder).path())
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), other, other), 0);
    }
    // Write and search without read: files can be created and renamed inside, but opening the
    // folder itself for reading fails. This comes after the folder was made and handed over, so
    // the mode applies to the user who writes.
    ASSERT_EQ(::chmod(QFile::encodeName(storeFolder()).constData(), 0300), 0);
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The work is done in another process because its user may have to differ from that of this
    // test; the user number is added only when the test runs as root.
    QStringList arguments{QStringLiteral("--once"), storeFolder(), QStringLiteral("pairing")};
    if (root)
        arguments << QString::number(other);
    writer.start(QStringLiteral(PELVARO_SECURE_STORE_WRITER), arguments);
    ASSERT_TRUE(writer.waitForFinished(60000));
    ASSERT_EQ(writer.exitCode(), 0);
    // Both lines are needed: the write counts as done although the folder flush failed, and the
    // value is then found kept.
    EXPECT_EQ(writer.readAllStandardOutput(), QByteArray("written\nkept\n"));
    // Read permission is needed again to list the folder when the temporary folder is deleted.
    ASSERT_EQ(::chmod(QFile::encodeName(storeFolder()).constData(), 0700), 0);
}
#endif

TEST_F(SecureStore, NoLogLineHoldsAValue) {
    const std::string secret = "c2QcnpD9AWxllT8jGVUfsvzhaK7lXQJyDTB5Yeh9LLH";
    const std::string code = "quilmar-pair:v1:AAECAwQFBgcICQ";
    // Capturing starts before the first operation, so the ordinary write and read are covered as
    // well as the failures.
    brismal_tests::CapturedLog log;

    write("brismal_vesk_identity_v2", {{"serverId", "s"}, {"privateKey", secret}});
    read("brismal_vesk_identity_v2", RecordCheck::strict);
    // A malformed record deleted by a forgiving read, and one refused by a strict read.
    writeSealedStore(platform::dumpJson(
        json::object{{"prefs", "{\"token\":\"" + secret}, {"pairing", "[\"" + code + "\"]"}}));
    // The text of prefs ends inside a string, so parsing fails with the secret in hand; pairing
    // parses, but to an array. An error message quoting its input would leak in either case.
    EXPECT_EQ(read("prefs"), std::nullopt);
    EXPECT_EQ(awaitedFailure(store().read("pairing", RecordCheck::strict)),
              "invalid_secure_record");
    // Store files moved aside: one whose text is no JSON, one that holds no object.
    writeSealedStore("{\"identity\":\"" + secret);
    EXPECT_EQ(awaitedFailure(store().read("identity")), "invalid_secure_store");
    writeSealedStore("[\"" + secret + "\",\"" + code + "\"]");
    EXPECT_EQ(awaitedFailure(store().read("identity")), "invalid_secure_store");

    const QString logged = log.text();
    // Two files set aside, and the log line about moving, show that the failing paths did run and
    // log, so the absence of secrets below means something.
    EXPECT_EQ(asideFiles().size(), 2);
    EXPECT_TRUE(logged.contains(QStringLiteral("moved it to"))) << logged.toStdString();
    // The last value is the tail of the pairing code on its own, which catches a line that cut off
    // the prefix but still printed the rest.
    for (const std::string& value : {secret, code, std::string("AAECAwQFBgcICQ")})
        EXPECT_FALSE(logged.contains(QString::fromStdString(value))) << logged.toStdString();
}

// A kill during a write leaves its temporary file beside the store for good unless the next run
// clears it; the first operation of a run on the file does, and takes nothing of a user's.
TEST_F(SecureStore, TheFirstOperationRemovesWhatCutOffWritesLeftAndNothingElse) {
    // Planted through the fixture and not by a store write, which would itself be the first
    // operation on this file and use up the cleaning being tested.
    writeSealedStore(R"({"identity":"{\"serverId\":\"s1\"}"})");
    const QString name = QFileInfo(storeFile()).fileName();
    // The form is a dot, the store file's name, the pending marker and six characters, as in
    // .secure_store.bin.pelvaro-pending-q1W2e3.
    const QStringList leftovers = {
        storeFolder() + QStringLiteral("/.") + name + QStringLiteral(".pelvaro-pending-q1W2e3"),
        storeFolder() + QStringLiteral("/.") + name + QStringLiteral(".pelvaro-pending-000000")};
    for (const QString& leftover : leftovers)
        testing_support::writeFile(leftover, QByteArray(512 * 1024, 'h'));
    // A user's copies, of forms the temporary files of earlier versions had too.
    QStringList kept = {storeFile() + QStringLiteral(".unreadable-20261218T010203.004Z"),
                        storeFolder() + QStringLiteral("/.other.bin.pelvaro-pending-q1W2e3")};
    // Each name resembles a temporary file only in part: .q1W2e3 has six characters but no marker,
    // and .pending lacks the rest of the form. A looser match would delete them.
    for (const char* suffix : {".backup", ".old123", ".q1W2e3", ".pending"})
        kept.append(storeFile() + QLatin1String(suffix));
    for (const QString& file : kept)
        testing_support::writeFile(file, "kept");

    brismal_tests::CapturedLog log;
    EXPECT_EQ(read("identity", RecordCheck::strict), (json::object{{"serverId", "s1"}}));
    for (const QString& leftover : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(leftover)) << leftover.toStdString();
        // Exactly one line for each file, holding both the word and the path, so a removal is
        // neither silent nor reported twice.
        EXPECT_EQ(log.linesWith({QStringLiteral("removed"), leftover}).size(), 1)
            << log.text().toStdString();
    }
    for (const QString& file : kept) {
        EXPECT_EQ(bytesOf(file), QByteArray("kept")) << file.toStdString();
        EXPECT_TRUE(log.linesWith({file}).isEmpty()) << log.text().toStdString();
    }
    // The one counted here is the planted copy; cleaning up moved nothing aside.
    EXPECT_EQ(asideFiles().size(), 1);

    // Later, a file of that form may be a write of this run's own: it stays.
    const QString later =
        storeFolder() + QStringLiteral("/.") + name + QStringLiteral(".pelvaro-pending-z9Y8x7");
    // It has the same form as the leftovers removed above, so only the time of its arrival, after
    // the first operation, protects it from the write and the read that follow.
    testing_support::writeFile(later, "in use");
    write("other", {{"n", 1}});
    EXPECT_EQ(read("identity", RecordCheck::strict), (json::object{{"serverId", "s1"}}));
    EXPECT_EQ(bytesOf(later), QByteArray("in use"));
}

// Each write keeps the other entries by saving them again with its own. If two loaded the same
// state, the later save would drop the earlier one's key, so the writes have to take turns.
TEST_F(SecureStore, WritesIssuedAtOnceToDifferentKeysAreAllKept) {
    // Stores made in different places share the file's turns.
    const CredentialStore first = store();
    const CredentialStore second = store();
    std::vector<QCoro::Task<void>> writes;
    constexpr int count = 24;
    for (int i = 0; i < count; ++i) {
        // Even numbers go to one store and odd ones to the other, twelve each, so neighbouring
        // writes come from different objects.
        const CredentialStore& target = i % 2 == 0 ? first : second;
        writes.push_back(target.write("key" + std::to_string(i), {{"n", i}}));
    }
    // Waiting starts only after all the tasks have been created; awaiting each one inside the
    // first loop would put them in order and test nothing about turns.
    for (auto& task : writes)
        await(std::move(task));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(read("key" + std::to_string(i), RecordCheck::strict), (json::object{{"n", i}}))
            << i;
}

TEST_F(SecureStore, TheFolderVariableChoosesTheFolderWhenNoneIsGiven) {
    const QString folder = m_dir.filePath(QStringLiteral("elsewhere"));
    const QByteArray saved = qgetenv(brismal::secureStoreFolderVariable);
    qputenv(brismal::secureStoreFolderVariable, QFile::encodeName(folder));
    // Made without options while the variable is set. It is unset again before the path is asked
    // for, so the check holds only if the folder was fixed at construction.
    const CredentialStore named;
    qunsetenv(brismal::secureStoreFolderVariable);
    if (!saved.isEmpty())
        qputenv(brismal::secureStoreFolderVariable, saved);

    // The slash is part of the match, so a sibling folder whose name merely begins the same way
    // would not pass.
    EXPECT_TRUE(named.filePath().startsWith(folder + QLatin1Char('/')));
    await(named.write("a", {{"x", true}}));
    EXPECT_TRUE(QFileInfo::exists(named.filePath()));
}

} // namespace
