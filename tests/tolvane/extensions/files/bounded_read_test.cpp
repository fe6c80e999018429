/*
 * Checks that a bounded read returns the exact bytes of a regular file or fails with an error,
 * even when the file or a folder above it changes midway. The tests mostly go through outcome(),
 * which folds bytes and errors into one byte array, so one comparison settles a case. Meddling
 * wraps the host file system and fires a callback at a chosen step, which puts a race at a fixed
 * point; the last test lets a second thread race freely instead. The fixtures build their trees in
 * temporary folders, and SwappedFolderTest adds a folder and a link that trade places.
 */
#include "tolvane/extensions/files/bounded_read.h"

#include "testing/fake_file_system/host_file_system_view.h"
#include "testing/test_main/await.h"
#include "tests/tolvane/extensions/qstring_printer.h"
#include "tolvane/extensions/extension_exception.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace Qt::StringLiterals;
using testing_support::await;
using tolvane::extensions::ExtensionException;
using tolvane::extensions::files::readBoundedFile;

namespace {

// The two ways to read: whole, and in blocks of a few bytes, the pieces joined again.
enum class Reader { whole, blocks };

constexpr Reader readers[] = {Reader::whole, Reader::blocks};

const char* nameOf(Reader reader) {
    return reader == Reader::whole ? "whole" : "in blocks";
}

QByteArray readInBlocks(const QString& path, qint64 maxBytes, bool allowEmpty,
                        const platform::FileSystem& fs) {
    // Filled by the callback alone. If the read fails partway, the exception goes straight to
    // outcome(), so the bytes delivered so far are dropped and the checks after the call are
    // skipped.
    QByteArray joined;
    int pieces = 0;
    const qint64 read = tolvane::extensions::files::readBoundedFileInBlocksNow(
        path, maxBytes, 3,
        [&](QByteArrayView block) {
            EXPECT_LE(block.size(), 3);
            joined.append(block);
            ++pieces;
        },
        allowEmpty, fs);
    EXPECT_EQ(read, joined.size());
    // The size divided by 3, rounded up: 10 bytes must come in (10 + 2) / 3 = 4 pieces, and an
    // empty file must not reach the callback at all. Needlessly small pieces would raise the
    // count.
    EXPECT_EQ(pieces, (joined.size() + 2) / 3);
    return joined;
}

// The bytes read, or "!" + the error code ("!file system" for an error of the file system).
QByteArray outcome(const QString& path, qint64 maxBytes, bool allowEmpty = false,
                   const platform::FileSystem& fs = platform::hostFileSystem(),
                   Reader reader = Reader::whole) {
    try {
        if (reader == Reader::blocks)
            return readInBlocks(path, maxBytes, allowEmpty, fs);
        return await(readBoundedFile(path, maxBytes, allowEmpty, fs));
    } catch (const ExtensionException& error) {
        // Contents used with this helper must not begin with '!', or a served file could pass for
        // a refusal.
        return '!' + QByteArray::fromStdString(error.code());
    } catch (const platform::FileSystemError&) {
        return "!file system";
    }
}

// The host file system, with a hook that runs at one step of a read to change the file under
// the reader.
class Meddling final : public testing_support::HostFileSystemView {
public:
    // `whileResolving` meddles before every resolution of links and undoes it right after;
    // `whileOpening` does the same around the open.
    enum class When { beforeOpen, beforeRead, afterRead, whileOpening, whileResolving };

    // The default undo is a callable that does nothing, because the guard below calls it without a
    // test and an empty std::function would throw.
    Meddling(
        When when, std::function<void()> meddle, std::function<void()> undo = [] {})
        : m_when(when)
        , m_meddle(std::move(meddle))
        , m_undo(std::move(undo)) {}

    QString canonicalPath(const QString& p) const override {
        if (m_when != When::whileResolving)
            return host().canonicalPath(p);
        m_meddle();
        // Destroyed only after the return value is made, so the host resolves the path in its
        // changed state. The destructor also restores the tree when the host throws.
        const Undo undo{m_undo};
        return host().canonicalPath(p);
    }
    std::unique_ptr<platform::OpenFile> openForReading(const QString& p) const override {
        if (m_when == When::beforeOpen || m_when == When::whileOpening)
            m_meddle();
        // With beforeOpen the undo does nothing and the change stays for the rest of the read.
        // With whileOpening the tree is back to normal before the caller receives the handle.
        const Undo undo{m_when == When::whileOpening ? m_undo : std::function<void()>([] {})};
        return std::make_unique<File>(host().openForReading(p), *this);
    }
    std::unique_ptr<platform::OpenFile> openWithoutLinks(const QString& p) const override {
        // Same steps as in openForReading(), so a case holds whichever of the two calls the reader
        // opens with.
        if (m_when == When::beforeOpen || m_when == When::whileOpening)
            m_meddle();
        const Undo undo{m_when == When::whileOpening ? m_undo : std::function<void()>([] {})};
        return std::make_unique<File>(host().openWithoutLinks(p), *this);
    }

    // Mutable because the opening methods are const. It rises with each File built and falls with
    // each one destroyed, so zero after a read means that no handle was left open, even after a
    // refusal.
    mutable int openFiles = 0;

private:
    struct Undo {
        std::function<void()> undo;
        ~Undo() { undo(); }
    };

    // Forwards to the host's handle and meddles around readAt(). It refers back to its Meddling,
    // which must outlive it.
    struct File final : platform::OpenFile {
        File(std::unique_ptr<platform::OpenFile> inner, const Meddling& owner)
            : inner(std::move(inner))
            , owner(owner) {
            ++owner.openFiles;
        }
        ~File() override { --owner.openFiles; }
        qint64 length() const override { return inner->length(); }
        qint64 currentLength() const override { return inner->currentLength(); }
        platform::FileStatus status() const override { return inner->status(); }
        QByteArray readAt(qint64 offset, qint64 count) override {
            // Fires on each call, and a read in blocks may make several, so callbacks for the read
            // steps must bear being repeated.
            if (owner.m_when == When::beforeRead)
                owner.m_meddle();
            QByteArray bytes = inner->readAt(offset, count);
            // These bytes are already fetched, so the change cannot show in them; only a later
            // look at the file can reveal it.
            if (owner.m_when == When::afterRead)
                owner.m_meddle();
            return bytes;
        }
        std::unique_ptr<platform::OpenFile> inner;
        const Meddling& owner;
    };

    When m_when;
    std::function<void()> m_meddle;
    std::function<void()> m_undo;
};

class BoundedReadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString write(const QString& name, const QByteArray& content) const {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        // WriteOnly truncates, so writing a name again resets the file.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    QTemporaryDir m_dir;
};

TEST_F(BoundedReadTest, ReadsRegularFilesWithinTheBound) {
    const QString empty = write(u"empty"_s, {});
    const QString ten = write(u"ten"_s, "0123456789");
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath(u"folder"_s)));
    ASSERT_TRUE(QFile::link(ten, m_dir.filePath(u"link"_s)));

    const auto& host = platform::hostFileSystem();
    for (const Reader reader : readers) {
        SCOPED_TRACE(nameOf(reader));
        // An empty file gets the same code as an oversized one unless allowEmpty is set. The bound
        // is inclusive: ten bytes pass at 10 and fail at 9.
        EXPECT_EQ(outcome(empty, 10, false, host, reader), "!image_too_large");
        EXPECT_EQ(outcome(empty, 10, true, host, reader), "");
        EXPECT_EQ(outcome(ten, 10, false, host, reader), "0123456789");
        EXPECT_EQ(outcome(ten, 9, false, host, reader), "!image_too_large");
        EXPECT_EQ(outcome(ten, 9, true, host, reader), "!image_too_large");
        // The link leads to the ten-byte file, well within the bound, so it is refused for being a
        // link.
        EXPECT_EQ(outcome(m_dir.filePath(u"link"_s), 100, false, host, reader),
                  "!image_path_forbidden");
        EXPECT_EQ(outcome(m_dir.filePath(u"folder"_s), 100, false, host, reader),
                  "!image_path_forbidden");
        EXPECT_EQ(outcome(m_dir.filePath(u"missing"_s), 100, false, host, reader),
                  "!image_path_forbidden");
    }
}

TEST_F(BoundedReadTest, RefusesAFileThatChangesUnderTheRead) {
    const QByteArray content = "0123456789";
    const QString path = write(u"image"_s, content);
    const auto append = [&] {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("+");
    };
    const auto touch = [&] {
        QFile f(path);
        // ReadWrite keeps the content, where WriteOnly alone would truncate it. The time set lies
        // far in the past, so it differs from that of the file just written.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000),
                                  QFileDevice::FileModificationTime));
    };
    const auto replace = [&] {
        const QString other = write(u"other"_s, "another file, longer");
        // QFile::rename() does not overwrite, so the old file has to go first.
        QFile::remove(path);
        ASSERT_TRUE(QFile::rename(other, path));
    };
    const auto shrink = [&] { ASSERT_TRUE(QFile::resize(path, 4)); };
    struct Case {
        const char* what;
        Meddling::When when;
        std::function<void()> meddle;
    };
    // A touch leaves length and bytes alone, so only the file's times can betray it. After a
    // replacement the open handle still gives the old bytes, while the path names another file.
    const Case cases[] = {
        {"grown before open", Meddling::When::beforeOpen, append},
        {"grown before the read", Meddling::When::beforeRead, append},
        {"grown after the read", Meddling::When::afterRead, append},
        {"shrunk before the read", Meddling::When::beforeRead, shrink},
        {"touched during the read", Meddling::When::afterRead, touch},
        {"replaced during the read", Meddling::When::afterRead, replace},
    };
    for (const Reader reader : readers) {
        SCOPED_TRACE(nameOf(reader));
        for (const Case& c : cases) {
            // Undoes the previous case, which left the file longer, shorter, older or replaced.
            write(u"image"_s, content);
            Meddling meddling(c.when, c.meddle);
            EXPECT_EQ(outcome(path, 100, false, meddling, reader), "!image_changed") << c.what;
            EXPECT_EQ(meddling.openFiles, 0) << c.what;
        }
        // Untouched, the same file reads through the same steps.
        write(u"image"_s, content);
        // The hook still fires but changes nothing, which shows that the refusals above come from
        // the changes and not from the wrapper.
        Meddling idle(Meddling::When::afterRead, [] {});
        EXPECT_EQ(outcome(path, 100, false, idle, reader), content);
    }
}

TEST_F(BoundedReadTest, ReadsWhatItsDotDotLedToWhenTheReadBegan) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(QDir().mkpath(elsewhere.filePath(u"deep"_s)));
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath(u"a"_s)));
    write(u"image"_s, "inside");
    QFile other(elsewhere.filePath(u"image"_s));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // Six bytes, like "inside", so the length cannot tell the two files apart.
    other.write("ELSEWH");
    other.close();
    // Between the checks and the open, "a" becomes a link whose ".." is the other folder.
    const auto swap = [&] {
        // Works once only: a second call would find "a-moved" already there.
        ASSERT_TRUE(QDir(m_dir.path()).rename(u"a"_s, u"a-moved"_s));
        ASSERT_TRUE(QFile::link(elsewhere.filePath(u"deep"_s), m_dir.filePath(u"a"_s)));
    };
    Meddling meddling(Meddling::When::beforeOpen, swap);
    EXPECT_EQ(outcome(m_dir.filePath(u"a/../image"_s), 100, false, meddling), "inside");
    EXPECT_EQ(meddling.openFiles, 0);
}

} // namespace

namespace {

// A workspace whose folder "sub" holds the file "image", and a file of the same length outside it
// that "sub" turns to when it becomes a link.
class SwappedFolderTest : public BoundedReadTest {
protected:
    void SetUp() override {
        BoundedReadTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(u"work/sub"_s)));
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(u"outside"_s)));
        write(u"work/sub/image"_s, inside);
        write(u"outside/image"_s, outside);
        // With equal lengths, a size check cannot catch the swap, and only the bytes show which
        // file was read.
        ASSERT_EQ(inside.size(), outside.size());
        ASSERT_TRUE(QFile::link(m_dir.filePath(u"outside"_s), m_dir.filePath(u"link"_s)));
    }

    QString file() const { return m_dir.filePath(u"work/sub/image"_s); }

    // "sub" and the link trade names in one step, so that "sub" is never missing.
    void exchange() const {
        // Named variables keep the encoded bytes alive while the call below uses their pointers.
        const QByteArray a = QFile::encodeName(m_dir.filePath(u"work/sub"_s));
        const QByteArray b = QFile::encodeName(m_dir.filePath(u"link"_s));
        // RENAME_EXCHANGE swaps both names atomically and needs both to exist. A second call puts
        // them back.
        ASSERT_EQ(::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
    }

    const QByteArray inside = "inside bytes";
    const QByteArray outside = "OUTSIDE BYTE";
};

} // namespace

TEST_F(SwappedFolderTest, AFolderThatIsALinkOnlyWhileTheFileOpensServesNothingOutside) {
    const auto swap = [this] { exchange(); };
    for (const Meddling::When when :
         {Meddling::When::whileOpening, Meddling::When::whileResolving}) {
        // The exchange is its own inverse, so the same callback serves as meddling and undo.
        Meddling meddling(when, swap, swap);
        const QByteArray read = outcome(file(), 100, false, meddling);
        EXPECT_NE(read, outside) << "the file outside was served";
        // Either result will do: the right file read, or a refusal because the link was noticed.
        EXPECT_TRUE(read == inside || read.startsWith('!')) << read.toStdString();
        EXPECT_EQ(meddling.openFiles, 0);
    }
    EXPECT_EQ(outcome(file(), 100), inside) << "back in place, the file reads";
}

TEST_F(SwappedFolderTest, AFolderSwappedForALinkInALoopNeverServesTheFileOutside) {
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        while (!stop) {
            // Exchanges go in pairs, so the thread ends with the real folder back in place.
            exchange();
            exchange();
            swaps += 2;
        }
    });
    int served = 0;
    int outsideServed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends after 20,000 reads, at the deadline, or at the first read that served the outside file.
    for (int i = 0; i < 20'000 && outsideServed == 0 && std::chrono::steady_clock::now() < deadline;
         ++i) {
        try {
            const QByteArray read =
                tolvane::extensions::files::readBoundedFileNow(file(), 100, false);
            ++served;
            if (read == outside)
                ++outsideServed;
            else
                EXPECT_EQ(read, inside);
        } catch (const ExtensionException&) {
        } catch (const platform::FileSystemError&) {
        }
    }
    // Must come before join(), since the thread loops until it sees the flag.
    stop = true;
    swapper.join();
    // Without a single swap the check below would prove nothing.
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(outsideServed, 0) << "of " << served << " reads served";
}
