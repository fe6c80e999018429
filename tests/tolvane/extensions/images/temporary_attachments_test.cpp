// Temporary attachment copies in the system's temporary folder, as image sources of a thread.
#include "tolvane/extensions/images/image_sources.h"

#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "testing/test_main/write_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace Qt::StringLiterals;
using testing_support::await;
using testing_support::failureCode;
using testing_support::writeFile;
using namespace tolvane::extensions::images;

namespace {

const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "IHDR-attached-bytes";

// Gives 64 lower-case hexadecimal digits. The case matters, because a copy named in upper case is
// refused below.
QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Puts one imageView item for each path into a single turn. An empty list gives a turn without
// items, that is, a thread that names no copy.
json::object viewing(const std::vector<QString>& paths) {
    json::array items;
    for (const QString& path : paths)
        items.push_back(json::object{{"type", "imageView"}, {"path", path.toStdString()}});
    return {{"turns", json::array{json::object{{"items", std::move(items)}}}}};
}

// Serves copies from a folder that is neither in the workspace nor below an image root, so what
// admits them is the folder's name, the thread and the file's name together.
class TemporaryAttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_workspace.isValid() && m_attachments.isValid());
        // Guards the premise of the tests: under another folder name the refusals below could come
        // from the folder instead of the case under test.
        ASSERT_TRUE(QDir(m_attachments.path()).dirName().startsWith(u"velmora-attachments-"_s));
    }

    // Writes `bytes` as `name` in the attachment folder and gives its path.
    QString attach(const QString& name, const QByteArray& bytes) {
        const QString path = QDir(m_attachments.path()).filePath(name);
        writeFile(path, bytes);
        return path;
    }

    std::string describe(const QString& source, const json::object& thread) {
        auto context = std::make_shared<ImageContext>(
            m_workspace.path(), json::object(), [thread]() -> QCoro::Task<SharedThread> {
                co_return std::make_shared<const json::object>(thread);
            });
        // The empty list of image roots keeps the copies from being served as uploads.
        return failureCode(
            [&] { m_described = await(describeImage(context, source.toStdString(), false, {})); });
    }

    QTemporaryDir m_workspace;
    // Six letters or digits after the prefix, as the copies' folders are named.
    QTemporaryDir m_attachments{QDir::tempPath() + u"/velmora-attachments-XXXXXX"_s};
    DescribedImage m_described;
};

} // namespace

TEST_F(TemporaryAttachmentTest, ACopyTheThreadNamesIsServedWhenItsNameProvesItsBytes) {
    // The name is the digest of the very bytes written, with the extension of their type.
    const QString copy = attach(sha256Of(png) + u".png"_s, png);
    EXPECT_EQ(describe(copy, viewing({copy})), "no failure");
    EXPECT_EQ(m_described.bytes, png);
    EXPECT_EQ(m_described.mime, u"image/png"_s);
}

TEST_F(TemporaryAttachmentTest, ACopyIsRefusedUnlessTheThreadNamesItAndItsNameMatchesItsBytes) {
    // Also begins with the PNG signature, so in the case that uses it only the digest is at odds
    // with the bytes.
    const QByteArray other = QByteArray("\x89PNG\r\n\x1a\n", 8) + "other-bytes";
    struct Case {
        const char* name;
        QString path;
        bool named;
        std::string code;
    };
    // The files are written while the table is built, so all exist before the first describe. A
    // name of the wrong form, or one the thread does not give, is image_path_forbidden; a
    // well-formed name that its content contradicts is invalid_image.
    const Case cases[] = {
        {"not named by the thread", attach(sha256Of(png) + u".png"_s, png), false,
         "image_path_forbidden"},
        {"bytes replaced after the copy was named", attach(sha256Of(other) + u".png"_s, png), true,
         "invalid_image"},
        {"an extension of another type", attach(sha256Of(png) + u".jpg"_s, png), true,
         "invalid_image"},
        {"a digest in upper case", attach(sha256Of(png).toUpper() + u".png"_s, png), true,
         "image_path_forbidden"},
        {"an extension outside the four", attach(sha256Of(png) + u".bmp"_s, png), true,
         "image_path_forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An unnamed case gets a thread with no items, not one that names another path.
        EXPECT_EQ(describe(c.path, viewing(c.named ? std::vector{c.path} : std::vector<QString>{})),
                  c.code);
    }
}
