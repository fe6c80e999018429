/*
 * Gives each test a credential store inside a temporary folder, sealed with a key from that same
 * folder. SetUp must run first, since it redirects the key folder variable that sealing and
 * opening depend on, and TearDown puts the process environment back. The store is rebuilt for each
 * use, so what one call leaves for the next is carried by the file on disk. The raw and sealed
 * writers and the readers go round the store, so a test can plant a state or check the bytes
 * without trusting the code under test.
 */
#pragma once

#include "brismal/runtime/secure_store.h"
#include "platform/data_protection.h"
#include "testing/test_main/await.h"
#include "testing/test_main/captured_log.h"
#include "testing/test_main/failure_code.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace brismal_tests {

using testing_support::CapturedLog;

// A store of the test's own: its folder (not made yet) and its own data-protection key.
class SecureStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Kept apart from the value because qgetenv gives an empty array both for an unset
        // variable and for an empty one.
        m_hadKeyFolder = qEnvironmentVariableIsSet(platform::protectionKeyFolderVariable);
        m_savedKeyFolder = qgetenv(platform::protectionKeyFolderVariable);
        qputenv(platform::protectionKeyFolderVariable,
                QFile::encodeName(m_dir.filePath(QStringLiteral("key"))));
    }
    void TearDown() override {
        if (m_hadKeyFolder)
            qputenv(platform::protectionKeyFolderVariable, m_savedKeyFolder);
        else
            qunsetenv(platform::protectionKeyFolderVariable);
    }

    QString dataFolder() const { return m_dir.filePath(QStringLiteral("data")); }
    QString storeFolder() const { return dataFolder() + QStringLiteral("/Tarnhollow/Pelvaro"); }
    brismal::CredentialStoreOptions options() const { return {.folder = storeFolder()}; }
    // A new object on each call over the same folder, so no test depends on one instance staying
    // alive.
    brismal::CredentialStore store() const { return brismal::CredentialStore(options()); }
    QString storeFile() const { return store().filePath(); }
    // The store files moved aside, oldest name first.
    QStringList asideFiles() const {
        const QString pattern = QFileInfo(storeFile()).fileName() + QStringLiteral(".unreadable-*");
        // entryList sorts by name and gives bare names; the loop below turns them into full paths.
        QStringList names = QDir(storeFolder()).entryList({pattern}, QDir::Files | QDir::Hidden);
        for (QString& name : names)
            name = QDir(storeFolder()).filePath(name);
        return names;
    }
    static QByteArray bytesOf(const QString& path) {
        QFile file(path);
        // EXPECT, because ASSERT needs a void function; a failed open is recorded and an empty
        // array comes back.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    // Puts `plain` in place of the store file, sealed as the store seals it.
    void writeSealedStore(const std::string& plain) const {
        writeRawStore(QByteArray::fromStdString(platform::protectForCurrentUser(plain)));
    }
    void writeRawStore(const QByteArray& bytes) const {
        // The folder may not exist yet when a test plants a file before the store's first write.
        QDir().mkpath(storeFolder());
        QFile file(storeFile());
        // In a helper ASSERT leaves only the helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    // The store file's plain text.
    std::string openedStore() const {
        QFile file(storeFile());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return platform::unprotectForCurrentUser(file.readAll().toStdString());
    }

    QTemporaryDir m_dir;

private:
    QByteArray m_savedKeyFolder;
    bool m_hadKeyFolder = false;
};

// The code of what awaiting `task` throws, as testing_support::failureCode gives it.
template <typename T> std::string awaitedFailure(QCoro::Task<T> task) {
    // The task is moved into await inside the lambda, so its exception surfaces where failureCode
    // can catch it; the task is used up.
    return testing_support::failureCode(
        [&] { static_cast<void>(testing_support::await(std::move(task))); });
}

} // namespace brismal_tests
