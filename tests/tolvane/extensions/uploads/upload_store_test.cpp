/*
 * Checks the upload store's whole contract through its public calls: what a begin accepts, how
 * frames build a file, how a finished upload is expanded for sending, and how uploads end by
 * error, timeout, release or close. Most tests follow one path, begin, start, data, finish, then
 * validateAttachments with the returned descriptor, and break it at one point. After each break
 * they look at the error code, the store's counters and the folders on disk, which must agree.
 * Derived fixtures lower one kind of limit or time so that a test can reach it with a few small
 * files.
 */
#include "tests/tolvane/extensions/uploads/upload_store_fixture.h"

#include "platform/base64.h"
#include "testing/test_main/failure_code.h"

#include <QFile>

namespace upload_test {
namespace {

using testing_phone::PhoneUpload;

TEST_F(UploadStoreTest, AFinishedUploadIsOneFileInItsOwnFolderAndExpandsAtSend) {
    // The name comes with folders in front; only its last part, shot.png, may reach the descriptor
    // and the disk.
    const json::object reply = upload(file("r1", "dir/../shot.png", "image/png", pngBytes));
    EXPECT_EQ(reply.at("requestId"), "r1");
    const json::object& descriptor = reply.at("file").as_object();
    std::vector<std::string> keys;
    for (const auto& member : descriptor)
        keys.emplace_back(member.key());
    // Compares the keys in the order they are iterated, so the order of the members is fixed as
    // well as their set.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"type", "id", "fileName", "mimeType", "size", "path"}));
    EXPECT_EQ(descriptor.at("type"), "uploaded_file");
    EXPECT_EQ(descriptor.at("fileName"), "shot.png");
    EXPECT_EQ(descriptor.at("size"), pngBytes.size());
    const std::string id(descriptor.at("id").as_string());
    // Exactly one entry, named by the upload's id, which ties the descriptor to the folder on
    // disk.
    ASSERT_EQ(uploadFolders(), QStringList{QString::fromStdString(id)});
    const QString path = QString::fromStdString(std::string(descriptor.at("path").as_string()));
    EXPECT_EQ(path, QDir(QDir(uploadsFolder()).filePath(QString::fromStdString(id)))
                        .filePath(QStringLiteral("shot.png")));
    QFile stored(path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), pngBytes);
    EXPECT_EQ(m_store->storedFiles(), 1u);
    EXPECT_EQ(m_store->storedBytes(), pngBytes.size());

    // The same upload named twice gives two entries: the list is expanded item by item, without
    // merging repeats.
    json::array list{descriptor, descriptor};
    const json::array expanded = await(m_store->validateAttachments("phone", list));
    ASSERT_EQ(expanded.size(), 2u);
    const auto& image = expanded[0].as_object();
    EXPECT_EQ(image.at("name"), "shot.png");
    EXPECT_EQ(image.at("mime"), "image/png");
    EXPECT_EQ(image.at("imageUrl"),
              json::value("data:image/png;base64," + platform::base64Encode(toStd(pngBytes))));
    // An image is expanded to a data URL and a text to its text, and each has only its own member
    // of the two.
    EXPECT_FALSE(image.contains("text"));

    const json::object notes =
        uploaded(file("r2", "notes.md", "text/markdown", QByteArray("# 标题\nline")));
    // Type and id are enough to name an upload; the store finds name, type and path from its own
    // record.
    json::array item{json::object{{"type", "uploaded_file"}, {"id", notes.at("id")}}};
    const json::array text = await(m_store->validateAttachments("phone", item));
    EXPECT_EQ(text[0].at("text"), "# 标题\nline");
    EXPECT_FALSE(text[0].as_object().contains("imageUrl"));
}

// One begin and its expected outcome, where code is "ok" or the error code.
struct BeginCase {
    const char* name;
    std::string requestId;
    std::string fileName;
    std::string mimeType;
    std::int64_t size;
    std::string modifiedAt;
    std::string client;
    std::string code;
};

// The cases share one store, and an accepted begin stays open and takes a place. The accepted ones
// are therefore split between two clients, three for phone and four for phone2, so that neither
// goes past four open uploads. Rejected cases can all reuse the id "c", as they hold nothing.
TEST_F(UploadStoreTest, BeginsAreCheckedBeforeAnythingIsHeld) {
    const std::string ok = "2026-03-01T10:00:00.123Z";
    const std::vector<BeginCase> cases{
        {"upper-case extension", "a", "photo.JPG", "image/jpeg", 10, ok, "phone", "ok"},
        {"jpeg extension", "b", "p.jpeg", "image/jpeg", 10, ok, "phone", "ok"},
        {"a type that is no MIME type of the table", "c", "photo.jpg", "image/jpg", 10, ok, "phone",
         "attachment_type_mismatch"},
        {"an extension outside the table", "c", "notes.pdf", "application/pdf", 10, ok, "phone",
         "attachment_type_mismatch"},
        {"no extension", "c", "README", "text/plain", 10, ok, "phone", "attachment_type_mismatch"},
        // A leading dot starts the name, not an extension.
        {"a name that is only .png", "c", ".png", "image/png", 10, ok, "phone",
         "attachment_type_mismatch"},
        {"a name that is only .txt", "c", ".txt", "text/plain", 10, ok, "phone",
         "attachment_type_mismatch"},
        {"a hidden name with an extension", "h", ".notes.txt", "text/plain", 10, ok, "phone2",
         "ok"},
        {"text at its limit", "d", "a.txt", "text/plain", 65'536, ok, "phone", "ok"},
        {"text above its limit", "c", "a.txt", "text/plain", 65'537, ok, "phone",
         "attachment_too_large"},
        {"an image at its limit", "e", "a.png", "image/png", 1'048'576, ok, "phone2", "ok"},
        {"an image above its limit", "c", "a.png", "image/png", 1'048'577, ok, "phone",
         "attachment_too_large"},
        {"a size of 0", "c", "a.png", "image/png", 0, ok, "phone", "invalid_attachment"},
        {"a date that does not parse", "c", "a.png", "image/png", 5, "yesterday", "phone",
         "invalid_attachment"},
        {"a date without time zone", "f", "b.png", "image/png", 5, "2026-03-01T10:00:00", "phone2",
         "ok"},
        {"no client", "c", "a.png", "image/png", 5, ok, "", "invalid_attachment"},
        {"a request id of 200 code units", std::string(200, 'r'), "a.png", "image/png", 5, ok,
         "phone2", "ok"},
        {"a request id of 201 code units", std::string(201, 'r'), "a.png", "image/png", 5, ok,
         "phone", "invalid_attachment"},
        // 200 code units, but 400 bytes: no frame could name this upload.
        {"a request id of more than 255 bytes",
         [] {
             // Frames give the id's length in a single byte, so 255 bytes is the most they can
             // carry. Each of these characters is one code unit but two bytes in UTF-8, which
             // passes the first limit and fails the second.
             std::string id;
             for (int i = 0; i < 200; ++i)
                 id += "é";
             return id;
         }(),
         "a.png", "image/png", 5, ok, "phone", "invalid_attachment"},
        {"an empty request id", "", "a.png", "image/png", 5, ok, "phone", "invalid_attachment"},
        {"a file name of 1,025 code units", "c", std::string(1021, 'n') + ".png", "image/png", 5,
         ok, "phone", "invalid_attachment"},
    };
    for (const auto& test : cases) {
        // Built by hand rather than by the phone's helper, so that it can carry values a phone
        // would not send.
        json::object message{{"fileName", test.fileName},
                             {"mimeType", test.mimeType},
                             {"size", test.size},
                             {"modifiedAt", test.modifiedAt}};
        EXPECT_EQ(codeOf(m_store->begin(test.requestId, message, test.client)), test.code)
            << test.name;
    }
    // The name is a number and the size a string: a member of the wrong JSON kind is answered as
    // invalid input.
    json::object wrongKinds{
        {"fileName", 7}, {"mimeType", "image/png"}, {"size", "5"}, {"modifiedAt", ok}};
    EXPECT_EQ(codeOf(m_store->begin("g", wrongKinds, "phone")), "invalid_attachment");
    // Three from phone and four from phone2; none of the rejected begins left a count behind.
    EXPECT_EQ(m_store->openUploads(), 7u);
    EXPECT_TRUE(uploadFolders().isEmpty()) << "a begin creates nothing on disk";
}

TEST_F(UploadStoreTest, OpenUploadsAreCountedPerClientAndARequestIdIsBusyWhileOpen) {
    // Fills the client's four places with r0 to r3.
    for (int i = 0; i < 4; ++i)
        await(begin(file("r" + std::to_string(i), "a.png", "image/png", pngBytes)));
    // Both the limit and the request ids belong to a client, so another one can use r0 at the same
    // time.
    EXPECT_EQ(codeOf(begin(file("r0", "b.png", "image/png", pngBytes), "other")), "ok");
    // The client is also full at this point, so the answer shows that a busy id is reported ahead
    // of a full client.
    EXPECT_EQ(codeOf(begin(file("r0", "a.png", "image/png", pngBytes))), "attachment_busy");
    EXPECT_EQ(codeOf(begin(file("r4", "a.png", "image/png", pngBytes))), "attachment_capacity");

    const auto first = file("r0", "a.png", "image/png", pngBytes);
    // Finishing r0 turns it from an open upload into a stored file, which frees one of the four
    // places for r4.
    EXPECT_FALSE(start(first));
    EXPECT_FALSE(data("r0", pngBytes));
    ASSERT_EQ(errorOf(finish("r0")), "no error");
    EXPECT_EQ(codeOf(begin(file("r4", "a.png", "image/png", pngBytes))), "ok");
    EXPECT_EQ(codeOf(begin(file("r0", "a.png", "image/png", pngBytes))), "attachment_capacity")
        << "a finished request id is free again, but the client holds four open uploads";
}

// Room for two uploads and 300 bytes, which two files of 108 bytes fit into.
class SmallStoreTest : public UploadStoreTest {
protected:
    UploadStoreOptions options() const override {
        UploadStoreOptions small;
        small.maxUploads = 2;
        small.maxStoredBytes = 300;
        return small;
    }
};

TEST_F(SmallStoreTest, StoredFilesAndBytesCountAgainstTheStoresLimits) {
    uploaded(file("r1", "a.png", "image/png", pngBytes));
    // The declared size counts at the begin, before a byte has arrived.
    EXPECT_EQ(codeOf(begin(file("r2", "b.png", "image/png", QByteArray(300, 'x')))),
              "attachment_capacity")
        << "108 stored bytes and 300 declared pass 300";
    // 108 stored and 108 declared bytes make 216, which fits.
    await(begin(file("r2", "b.png", "image/png", pngBytes)));
    EXPECT_EQ(codeOf(begin(file("r3", "c.png", "image/png", pngBytes), "other")),
              "attachment_capacity")
        << "one stored file and one open upload fill a store of two";
}

TEST_F(UploadStoreTest, BadFramesAbortTheirUploadAndAreAnsweredWithTheirCode) {
    // frames sends what the case needs after the begin and gives back the reply to its last frame,
    // the one that should fail.
    struct FrameCase {
        const char* name;
        std::function<std::optional<json::object>(const PhoneUpload&)> frames;
        std::string code;
    };
    // A start frame that matches the begin except for one member, so a refusal can only be due to
    // that member.
    const auto header = [](const PhoneUpload& upload, const char* key, json::value value) {
        json::object members = testing_phone::uploadHeader(upload);
        members[key] = std::move(value);
        return testing_phone::uploadStartFrame(upload.requestId, members);
    };
    const std::vector<FrameCase> cases{
        {"data before the start frame",
         [&](const PhoneUpload& u) { return data(u.requestId, pngBytes); },
         "attachment_incomplete"},
        {"a second start frame",
         [&](const PhoneUpload& u) {
             // The first start is accepted and its empty reply dropped; only the second one is
             // judged.
             start(u);
             return start(u);
         },
         "invalid_attachment"},
        {"a header with another type",
         [&](const PhoneUpload& u) { return frame(header(u, "mime", "image/jpeg")); },
         "invalid_attachment"},
        {"a header with another size",
         [&](const PhoneUpload& u) { return frame(header(u, "size", 107)); }, "invalid_attachment"},
        {"a header with another encoding",
         [&](const PhoneUpload& u) { return frame(header(u, "encoding", "base64")); },
         "invalid_attachment"},
        {"a header with another time text",
         [&](const PhoneUpload& u) {
             return frame(header(u, "modifiedAt", "2026-01-01T00:00:00.000Z"));
         },
         "invalid_attachment"},
        {"a header with another file name",
         [&](const PhoneUpload& u) { return frame(header(u, "fileName", "b.png")); },
         "invalid_attachment"},
        {"a header without its encoding",
         [&](const PhoneUpload& u) {
             // Here the member is absent rather than different, which must be refused just the
             // same.
             json::object members = testing_phone::uploadHeader(u);
             members.erase("encoding");
             return frame(testing_phone::uploadStartFrame(u.requestId, members));
         },
         "invalid_attachment"},
        {"data of 262,145 bytes",
         [&](const PhoneUpload& u) {
             start(u);
             return data(u.requestId, QByteArray(262'145, 'x'));
         },
         "attachment_incomplete"},
        {"data beyond the declared size",
         [&](const PhoneUpload& u) {
             // The first 100 bytes are accepted; the other 8 and one extra make 109 against the
             // declared 108.
             start(u);
             data(u.requestId, pngBytes.left(100));
             return data(u.requestId, pngBytes.mid(100) + "x");
         },
         "attachment_incomplete"},
        {"an empty data frame",
         [&](const PhoneUpload& u) {
             // Every data frame has to bring at least one byte, so an empty one ends the upload
             // instead of being ignored.
             start(u);
             return data(u.requestId, {});
         },
         "attachment_incomplete"},
        {"a finish before all bytes",
         [&](const PhoneUpload& u) {
             // Only 10 of the 108 declared bytes have arrived when the finish comes.
             start(u);
             data(u.requestId, pngBytes.left(10));
             return finish(u.requestId);
         },
         "attachment_incomplete"},
        {"a PNG that holds a JPEG",
         [&](const PhoneUpload& u) {
             // The 53 JPEG bytes are padded with 55 more to exactly 108, so the size check passes
             // and the content has to decide.
             start(u);
             data(u.requestId, jpegBytes + QByteArray(pngBytes.size() - jpegBytes.size(), 'j'));
             return finish(u.requestId);
         },
         "attachment_type_mismatch"},
    };
    for (const auto& test : cases) {
        // Every case uses the id "r" again, which works only because the case before it has freed
        // the id.
        const auto upload = file("r", "a.png", "image/png", pngBytes);
        await(begin(upload));
        const auto reply = test.frames(upload);
        EXPECT_EQ(errorOf(reply), test.code) << test.name;
        if (reply) {
            // A failure reply still names its request, and has a null file where a success has the
            // descriptor.
            EXPECT_EQ(reply->at("requestId"), "r");
            EXPECT_TRUE(reply->at("file").is_null());
        }
        EXPECT_EQ(m_store->openUploads(), 0u) << test.name;
        EXPECT_TRUE(uploadFolders().isEmpty()) << test.name << ": nothing half-written stays";
        // The upload was aborted, not just refused one frame: a later finish no longer finds it.
        EXPECT_EQ(errorOf(finish("r")), "attachment_not_found") << test.name;
    }
    EXPECT_EQ(m_store->storedFiles(), 0u);
}

// Three ways for text to fail: a NUL inside, a lead byte with nothing after it, and an encoded
// surrogate. The first needs its explicit length, or the array would end at the NUL.
TEST_F(UploadStoreTest, TextMustBeStrictUtf8WithoutNul) {
    for (const QByteArray& bytes :
         {QByteArray("a\0b", 3), QByteArray("caf\xe9"), QByteArray("\xed\xa0\x80")}) {
        // The same id serves all three, since a failed finish frees it. The helper expects start
        // and data to be silent, so the content is judged only at the finish.
        const auto reply = upload(file("t", "a.txt", "text/plain", bytes));
        EXPECT_EQ(errorOf(reply), "attachment_type_mismatch") << bytes.toHex().toStdString();
    }
    EXPECT_TRUE(uploadFolders().isEmpty());
}

// A foreign client gets the same answer as for an id that does not exist, and its frame must not
// abort the owner's upload.
TEST_F(UploadStoreTest, FramesOfOtherClientsAndUnknownUploadsFindNothing) {
    const auto upload = file("r", "a.png", "image/png", pngBytes);
    await(begin(upload));
    EXPECT_EQ(errorOf(start(upload, "other")), "attachment_not_found");
    EXPECT_EQ(errorOf(data("nobody", pngBytes)), "attachment_not_found");
    EXPECT_EQ(m_store->openUploads(), 1u) << "the phone's own upload is untouched";
    EXPECT_FALSE(start(upload)) << "the upload is still there to start";
}

// These frames break the binary layout itself. They throw and leave the upload open, whereas a
// well-formed frame with wrong content is answered and aborts it.
TEST_F(UploadStoreTest, MalformedFramesThrowWithoutReplyAndLeaveTheUpload) {
    const auto upload = file("r", "a.png", "image/png", pngBytes);
    await(begin(upload));
    const QByteArray startFrame =
        testing_phone::uploadStartFrame("r", testing_phone::uploadHeader(upload));
    // The layout is a kind byte, the id's length in one byte, the id, and then the rest. In a
    // start frame, kind 0x10, the rest is a two-byte header length, high byte first, and the JSON
    // header, so 00 02 announces the two bytes of "[]". The explicit array lengths keep the NUL
    // bytes in.
    const std::vector<std::pair<const char*, QByteArray>> frames{
        {"two bytes", QByteArray("\x11\x01", 2)},
        {"a request id of length 0", QByteArray("\x11\x00xx", 4)},
        {"a request id cut short", QByteArray("\x11\x05r", 3)},
        {"a request id that is no UTF-8", QByteArray("\x11\x01\xffxx", 5)},
        {"a finish with a trailing byte", testing_phone::uploadFinishFrame("r") + 'x'},
        {"a start whose header is longer than said", startFrame + ' '},
        {"a start whose header is shorter than said", startFrame.chopped(1)},
        {"a start without the header's length", QByteArray("\x10\x01r\x00", 4)},
        {"a start whose header is no object", QByteArray("\x10\x01r\x00\x02[]", 7)},
        {"a start whose header is no UTF-8", QByteArray("\x10\x01r\x00\x03\"\xff\"", 8)},
        {"a frame of kind 19", QByteArray("\x13\x01rdata", 7)},
    };
    for (const auto& [name, bytes] : frames) {
        EXPECT_THROW(frame(bytes), tolvane::extensions::uploads::UploadFrameError) << name;
        // Checked after each frame, so that the case that harmed the upload is named.
        EXPECT_EQ(m_store->openUploads(), 1u) << name;
    }
    EXPECT_FALSE(start(upload)) << "the upload is still there to start";
}

TEST_F(UploadStoreTest, AttachmentsAreProvenAgainstTheUploadsTheyName) {
    const json::object mine = uploaded(file("r1", "a.txt", "text/plain", "hello"));
    const json::object theirs = uploaded(file("r2", "b.txt", "text/plain", "there"), "other");
    // Validates as the client "phone" and gives the code for the list as a whole.
    const auto check = [&](json::array list) {
        return codeOf(m_store->validateAttachments("phone", std::move(list)));
    };
    EXPECT_EQ(check({mine}), "ok");
    // One item that belongs to another client fails the whole list, with the same code as an id
    // that was never given out.
    EXPECT_EQ(check({mine, theirs}), "attachment_not_found");
    EXPECT_EQ(check({json::object{{"type", "uploaded_file"}, {"id", "upload_nothing"}}}),
              "attachment_not_found");
    EXPECT_EQ(check({json::object{{"type", "uploaded_file"}}}), "attachment_not_found");
    // The id is good but the type is not, so the item is refused as malformed and not as unknown.
    EXPECT_EQ(check({json::object{{"type", "file"}, {"id", mine.at("id")}}}), "invalid_attachment");
    EXPECT_EQ(check({"upload"}), "invalid_attachment");
    // The list is bounded by its number of items, repeats included: 1,024 pass and 1,025 do not.
    json::array many(1025, mine);
    EXPECT_EQ(check(many), "attachment_capacity");
    json::array allowed(1024, mine);
    EXPECT_EQ(check(allowed), "ok");

    // Same length, other bytes: only the digest tells.
    const QString path = QString::fromStdString(std::string(mine.at("path").as_string()));
    QFile replaced(path);
    ASSERT_TRUE(replaced.open(QIODevice::WriteOnly | QIODevice::Truncate));
    replaced.write("jello");
    // Closing writes out the buffered bytes, so that the next check reads the new content.
    replaced.close();
    EXPECT_EQ(check({mine}), "attachment_changed");
    ASSERT_TRUE(QFile::remove(path));
    // The store still has its record of this upload, so a file gone from disk gets another code
    // than an unknown id.
    EXPECT_EQ(check({mine}), "attachment_forbidden");
}

// A bound of 200 bytes lies between one 108-byte image and two.
class ManyBytesStoreTest : public UploadStoreTest {
protected:
    UploadStoreOptions options() const override {
        UploadStoreOptions limits;
        limits.maxAttachmentBytes = 200;
        return limits;
    }
};

TEST_F(ManyBytesStoreTest, AnAttachmentListHasABoundOnItsBytes) {
    const json::object image = uploaded(file("r1", "a.png", "image/png", pngBytes));
    EXPECT_EQ(codeOf(m_store->validateAttachments("phone", {image})), "ok");
    // The same file named twice counts twice: 216 bytes against 200.
    EXPECT_EQ(codeOf(m_store->validateAttachments("phone", {image, image})), "attachment_capacity");
}

// Each short time is the one its test checks; the other stays long, so that a loaded machine's
// slow frames cannot end an upload the test does not mean to end. The gaps between frames are
// a fraction of the idle time, and together longer than it.
class ShortIdleStoreTest : public UploadStoreTest {
protected:
    UploadStoreOptions options() const override {
        UploadStoreOptions times;
        times.idleTimeout = 1500ms;
        return times;
    }
};

class ShortLifetimeStoreTest : public UploadStoreTest {
protected:
    UploadStoreOptions options() const override {
        UploadStoreOptions times;
        // Only the lifetime of a finished upload is shortened; the idle time keeps its default.
        times.finishedLifetime = 1s;
        return times;
    }
};

TEST_F(ShortIdleStoreTest, AnIdleUploadIsAbortedAndEachFrameRestartsItsTime) {
    const auto upload = file("r", "a.png", "image/png", pngBytes);
    await(begin(upload));
    EXPECT_FALSE(start(upload));
    // Five gaps of 400 ms make 2,000 ms, more than the idle time of 1,500 ms, so the upload
    // survives only if each frame restarts the clock. The five frames bring 50 of the 108 bytes
    // and leave it open.
    for (int i = 0; i < 5; ++i) {
        testing_support::spinFor(400ms);
        EXPECT_FALSE(data("r", pngBytes.mid(i * 10, 10))) << "frame " << i;
    }
    ASSERT_EQ(uploadFolders().size(), 1);
    // The 30 s is only a ceiling, as the wait ends once the condition holds. The folder gets a
    // wait of its own because its deletion need not coincide with the drop in the count.
    EXPECT_TRUE(testing_support::spinUntil([&] { return m_store->openUploads() == 0; }, 30s));
    EXPECT_TRUE(testing_support::spinUntil([&] { return uploadFolders().isEmpty(); }, 30s));
    EXPECT_EQ(errorOf(data("r", pngBytes.mid(50, 10))), "attachment_not_found");
}

TEST_F(ShortLifetimeStoreTest, AFinishedUploadNobodySendsIsDeletedAfterItsLifetime) {
    const json::object image = uploaded(file("r", "a.png", "image/png", pngBytes));
    EXPECT_EQ(m_store->storedFiles(), 1u);
    // Nothing is sent to the store in the meantime: its own timer has to remove the file, its
    // bytes and its record.
    EXPECT_TRUE(testing_support::spinUntil([&] { return m_store->storedFiles() == 0; }, 30s));
    EXPECT_TRUE(testing_support::spinUntil([&] { return uploadFolders().isEmpty(); }, 30s));
    EXPECT_EQ(m_store->storedBytes(), 0);
    EXPECT_EQ(codeOf(m_store->validateAttachments("phone", {image})), "attachment_not_found");
}

TEST_F(SmallStoreTest, ReleasedUploadsAreDeletedAndFreeTheirPlaces) {
    const json::object first = uploaded(file("r1", "a.png", "image/png", pngBytes));
    const json::object second = uploaded(file("r2", "b.png", "image/png", pngBytes));
    // Two stored files fill the store, so a third begin is refused until one of them goes.
    EXPECT_EQ(codeOf(begin(file("r3", "c.png", "image/png", pngBytes))), "attachment_capacity");

    // The expanded item is kept because the release below is given that form, not the descriptor.
    const json::array expanded = await(m_store->validateAttachments("phone", {first}));
    await(m_store->release("other", {first}));
    EXPECT_EQ(m_store->storedFiles(), 2u) << "another client's release touches nothing";
    // Items that name no upload are skipped without an error, so the good one beside them is still
    // released.
    await(m_store->release("phone", {expanded[0], "junk", json::object{{"id", 5}}}));
    EXPECT_EQ(m_store->storedFiles(), 1u);
    EXPECT_EQ(m_store->storedBytes(), pngBytes.size());
    // The folder that remains has to be the second upload's, which shows that the right one was
    // deleted.
    EXPECT_EQ(uploadFolders(),
              QStringList{QString::fromStdString(std::string(second.at("id").as_string()))});
    EXPECT_EQ(codeOf(m_store->validateAttachments("phone", {first})), "attachment_not_found");
    // The same begin that was refused above now fits, with two uploads and 216 bytes.
    EXPECT_EQ(codeOf(begin(file("r3", "c.png", "image/png", pngBytes))), "ok");
}

TEST_F(UploadStoreTest, ClosingAClientAbortsItsUploadsAndCancelsItsWaitingBegins) {
    const auto upload = file("r", "a.png", "image/png", pngBytes);
    await(begin(upload));
    EXPECT_FALSE(start(upload));
    EXPECT_FALSE(data("r", pngBytes.left(20)));
    await(begin(file("s", "b.png", "image/png", pngBytes), "other"));
    // Two uploads are open but only one has a folder: the other client's has begun and not
    // started, and a begin makes nothing on disk.
    ASSERT_EQ(uploadFolders().size(), 1);

    await(m_store->closeClient("phone"));
    // What remains is the other client's upload.
    EXPECT_EQ(m_store->openUploads(), 1u);
    EXPECT_TRUE(uploadFolders().isEmpty());
    EXPECT_EQ(errorOf(data("r", pngBytes.left(20))), "attachment_not_found");
}

TEST_F(UploadStoreTest, ABeginWaitingForTheFirstInitialisationIsCancelledByItsClientsClose) {
    auto fresh = UploadStore::create(m_root.filePath(QStringLiteral("fresh")));
    // Shared, so that the test can look at the task's state and result while it also drives the
    // store.
    auto waiting = platform::share(fresh->begin(
        "r", testing_phone::uploadBeginMembers(file("r", "a.png", "image/png", pngBytes)),
        "phone"));
    // The test means something only while the begin is still waiting; had it completed, the close
    // would abort an open upload instead.
    ASSERT_FALSE(waiting.isDone()) << "the initialisation runs on a worker";
    await(fresh->closeClient("phone"));
    ASSERT_TRUE(waiting.isDone());
    // The begin fails rather than going on after the close, and no upload is opened for a client
    // that has left.
    EXPECT_EQ(testing_support::failureCode([&] { waiting.result(); }), "attachment_not_found");
    EXPECT_EQ(fresh->openUploads(), 0u);
    await(fresh->close());
}

TEST_F(UploadStoreTest, AClosedStoreRefusesBeginsAndFramesAndDeletesOpenUploads) {
    const auto upload = file("r", "a.png", "image/png", pngBytes);
    await(begin(upload));
    EXPECT_FALSE(start(upload));
    ASSERT_EQ(uploadFolders().size(), 1);
    // The second close starts before the first is awaited. Both have to complete, and TearDown
    // closes the store once more.
    auto closing = platform::share(m_store->close());
    auto again = platform::share(m_store->close());
    await(closing);
    await(again);
    EXPECT_TRUE(uploadFolders().isEmpty());
    // After the close a begin throws its own code, while a frame is answered as for any unknown
    // upload.
    EXPECT_EQ(codeOf(begin(file("t", "c.png", "image/png", pngBytes))), "runtime_closed");
    EXPECT_EQ(errorOf(data("r", pngBytes)), "attachment_not_found");

    // A second store that has not been initialised yet, so its begin is still waiting when the
    // close comes.
    auto fresh = UploadStore::create(m_root.filePath(QStringLiteral("fresh")));
    auto waiting =
        platform::share(fresh->begin("r", testing_phone::uploadBeginMembers(upload), "phone"));
    ASSERT_FALSE(waiting.isDone());
    await(fresh->close());
    ASSERT_TRUE(waiting.isDone()) << "close waits for the begins that wait for initialisation";
    // The code tells a closing store apart from a closing client, for which a waiting begin fails
    // with attachment_not_found.
    EXPECT_EQ(testing_support::failureCode([&] { waiting.result(); }), "runtime_closed");
}

} // namespace
} // namespace upload_test
