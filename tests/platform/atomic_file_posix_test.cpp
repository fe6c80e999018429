// What cut-off writes of the durable replacement leave, and what must stay, on POSIX; Windows'
// half is in atomic_file_win_test.cpp.
#include "platform/atomic_file.h"

#include "testing/test_main/write_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

class AtomicWriteLeftovers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString at(const QString& name) const { return m_dir.filePath(name); }
    QStringList names() const {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }
    // A pending file as a write makes it, and leaves it when killed before its rename.
    QString cutOffWrite(const QString& target) const {
        QByteArray name = QFile::encodeName(target) + ".XXXXXX";
        const int descriptor = ::mkstemp(name.data());
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(::write(descriptor, "half", 4), 4);
        ::close(descriptor);
        return QFile::decodeName(name);
    }

    QTemporaryDir m_dir;
};

TEST_F(AtomicWriteLeftovers, OnlyTheTargetsOwnPendingFilesGo) {
    const QString target = at(QStringLiteral("secure_store.bin"));
    testing_support::writeFile(target, "whole");
    const QStringList leftovers = {cutOffWrite(target), cutOffWrite(target),
                                   at(QStringLiteral("secure_store.bin.Ab3xY9"))};
    testing_support::writeFile(leftovers.last(), "half");
    // Files of other writers or other names, a folder and a link of the pending form.
    for (const char* name :
         {"secure_store.bin.unreadable-20261218T010203.004Z", "secure_store.bin.pending",
          "secure_store.bin.Ab3xY", "secure_store.bin.Ab3xY90", "secure_store.bin.Ab_xY9",
          "secure_store.binAb3xY9Q", "other.bin.Ab3xY9"})
        testing_support::writeFile(at(QString::fromLatin1(name)), "kept");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("secure_store.bin.folder")));
    testing_support::writeFile(at(QStringLiteral("elsewhere")), "linked");
    ASSERT_TRUE(QFile::link(at(QStringLiteral("elsewhere")),
                            at(QStringLiteral("secure_store.bin.link01"))));
    QStringList expected = names();
    for (const QString& leftover : leftovers)
        expected.removeOne(QFileInfo(leftover).fileName());

    QStringList removed = platform::removeAtomicWriteLeftovers(target);
    removed.sort();
    QStringList wanted = leftovers;
    wanted.sort();
    EXPECT_EQ(removed, wanted);
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("elsewhere"))).isFile());
    // Nothing is left to remove, and a later write goes on as before.
    EXPECT_TRUE(platform::removeAtomicWriteLeftovers(target).isEmpty());
    platform::replaceFileAtomically(target, "next");
    EXPECT_EQ(names(), expected);
}

TEST_F(AtomicWriteLeftovers, AMissingFolderHasNone) {
    EXPECT_TRUE(platform::removeAtomicWriteLeftovers(at(QStringLiteral("absent/secure_store.bin")))
                    .isEmpty());
}

} // namespace
