/*
 * Drives an upload store from the outside, as a phone's connection would, over a folder that
 * vanishes with the test. A test describes an upload with file(), announces it with begin(), then
 * sends a start frame, data frames and a finish frame, each through frame() into the store's
 * handleBinary. Start and data stay silent when accepted, so a reply before the finish means an
 * error. The whole-upload helpers run that order in one call, and codeOf and errorOf turn thrown
 * and replied failures into strings to compare. Derived fixtures change only the store's limits
 * and times.
 */
#pragma once

// A store over a temporary data folder, and the phone's side of an upload: begins and frames as
// a phone makes them (testing/phone), fed to the store as the relay host does.
#include "testing/phone/phone_sim.h"
#include "testing/test_main/await.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace upload_test {

using namespace std::chrono_literals;
using testing_support::await;
using tolvane::extensions::ExtensionException;
using tolvane::extensions::uploads::UploadStore;
using tolvane::extensions::uploads::UploadStoreOptions;
namespace json = platform::json;

// 108 bytes in all: the 8-byte PNG signature and 100 of filler. Tests count on that sum, for
// example when they declare 107 or send one byte too many.
inline const QByteArray pngBytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'p');
inline const QByteArray jpegBytes = QByteArray("\xff\xd8\xff", 3) + QByteArray(50, 'j');

// Copies by length, since frames hold NUL bytes that would end a C string early.
inline std::string toStd(const QByteArray& bytes) {
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// The code an awaited task fails with; "ok" when it succeeds.
template <typename T> std::string codeOf(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const platform::CodedError& error) {
        // Only coded errors become a string; another exception passes through and fails the test.
        return error.code();
    }
    return "ok";
}

class UploadStoreTest : public ::testing::Test {
protected:
    // The store is made here and not in a constructor, so that the virtual options() reaches the
    // derived fixture's override.
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_store = UploadStore::create(dataFolder(), options());
    }
    void TearDown() override {
        // The store is null when SetUp stopped at its assertion.
        if (m_store)
            await(m_store->close());
    }

    virtual UploadStoreOptions options() const { return {}; }

    // Only a path: the fixture does not create the folder, so a test that puts something there
    // first must make it.
    QString dataFolder() const { return m_root.filePath(QStringLiteral("data")); }
    QString uploadsFolder() const { return QDir(dataFolder()).filePath(QStringLiteral("uploads")); }
    // The upload folders on disk.
    QStringList uploadFolders() const {
        // Stray and hidden entries are listed too, so an empty list means nothing at all was left.
        // A folder that does not exist also lists as empty.
        return QDir(uploadsFolder())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    static testing_phone::PhoneUpload file(std::string requestId, std::string fileName,
                                           std::string mimeType, QByteArray bytes) {
        auto upload = testing_phone::uploadOf(std::move(fileName), std::move(mimeType), bytes);
        upload.requestId = std::move(requestId);
        return upload;
    }

    // Gives back the task without awaiting it, so a test can either await success or hand it to
    // codeOf for the failure.
    QCoro::Task<void> begin(const testing_phone::PhoneUpload& upload,
                            const std::string& client = "phone") {
        return m_store->begin(upload.requestId, testing_phone::uploadBeginMembers(upload), client);
    }

    // An empty result means the frame was taken without an answer. A malformed frame throws out of
    // the await instead.
    std::optional<json::object> frame(const QByteArray& bytes,
                                      const std::string& client = "phone") {
        return await(m_store->handleBinary(toStd(bytes), client));
    }

    std::optional<json::object> start(const testing_phone::PhoneUpload& upload,
                                      const std::string& client = "phone") {
        return frame(
            testing_phone::uploadStartFrame(upload.requestId, testing_phone::uploadHeader(upload)),
            client);
    }

    std::optional<json::object> data(const std::string& requestId, const QByteArray& bytes,
                                     const std::string& client = "phone") {
        return frame(testing_phone::uploadDataFrame(requestId, bytes), client);
    }

    std::optional<json::object> finish(const std::string& requestId,
                                       const std::string& client = "phone") {
        return frame(testing_phone::uploadFinishFrame(requestId), client);
    }

    // A whole upload; gives the finish's reply.
    json::object upload(const testing_phone::PhoneUpload& upload,
                        const std::string& client = "phone") {
        await(begin(upload, client));
        EXPECT_FALSE(start(upload, client));
        // Steps by the phone's frame size; the last read may be shorter. An upload of size 0 would
        // send no data frame.
        for (std::int64_t offset = 0; offset < upload.size; offset += upload.frameBytes)
            EXPECT_FALSE(data(upload.requestId, upload.read(offset, upload.frameBytes), client));
        auto reply = finish(upload.requestId, client);
        // Throws because a gtest ASSERT cannot be used in a function that returns a value.
        if (!reply)
            throw std::runtime_error("no reply to a finish");
        return *reply;
    }

    // The descriptor of a whole upload that must succeed.
    json::object uploaded(const testing_phone::PhoneUpload& upload,
                          const std::string& client = "phone") {
        // The parameter hides the method of the same name, hence this->.
        json::object reply = this->upload(upload, client);
        if (!reply.at("file").is_object())
            throw std::runtime_error("upload failed: " + platform::dumpJson(reply));
        return reply.at("file").as_object();
    }

    // The two fallback texts are no error codes, so a silent store and a successful reply stay
    // distinguishable from each other and from a failure.
    static std::string errorOf(const std::optional<json::object>& reply) {
        if (!reply)
            return "no reply";
        const auto* error = platform::jsonString(*reply, "error");
        return error ? std::string(*error) : "no error";
    }

    // Declared before the store and so destroyed after it: the folder outlives the store that
    // works in it.
    QTemporaryDir m_root;
    std::shared_ptr<UploadStore> m_store;
};

} // namespace upload_test
