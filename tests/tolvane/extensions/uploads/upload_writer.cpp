// Uploads images into the upload store, frame by frame as a phone sends them, until it is
// killed, printing the generation and the file of each upload once its finish answered.
//
// Arguments: the data folder, the first generation and the image's size; or
// "--full-disk FOLDER" (below).
#include "tests/tolvane/extensions/uploads/upload_writer.h"

#include "testing/phone/phone_sim.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <string>

namespace {

namespace json = platform::json;
using tolvane::extensions::uploads::UploadStore;

// Begins an upload of `bytes` and sends its frames; gives the finished file's path, or the code
// an answer carried.
std::string upload(UploadStore& store, std::int64_t generation, const QByteArray& bytes) {
    const std::string requestId = "upload-" + std::to_string(generation);
    const testing_phone::PhoneUpload phone =
        testing_phone::uploadOf("image-" + std::to_string(generation) + ".png", "image/png", bytes);
    try {
        testing_support::await(store.begin(requestId, testing_phone::uploadBeginMembers(phone),
                                           upload_test::writerClient));
    } catch (const std::exception& error) {
        return std::string("begin failed: ") + error.what();
    }
    std::vector<QByteArray> frames{
        testing_phone::uploadStartFrame(requestId, testing_phone::uploadHeader(phone))};
    for (qsizetype offset = 0; offset < bytes.size(); offset += upload_test::writerFrameBytes)
        frames.push_back(testing_phone::uploadDataFrame(
            requestId, QByteArrayView(bytes).sliced(offset, std::min(upload_test::writerFrameBytes,
                                                                     bytes.size() - offset))));
    frames.push_back(testing_phone::uploadFinishFrame(requestId));
    for (const QByteArray& frame : frames) {
        const std::optional<json::object> answer = testing_support::await(
            store.handleBinary(frame.toStdString(), upload_test::writerClient));
        if (!answer)
            continue;
        if (const json::string* code = platform::jsonString(*answer, "error"))
            return std::string(*code);
        return std::string(answer->at("file").as_object().at("path").as_string());
    }
    return "unanswered";
}

QString contentOf(const QString& uploads) {
    QStringList found;
    for (const QString& folder : QDir(uploads).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString& file : QDir(QDir(uploads).filePath(folder)).entryList(QDir::Files))
            found.append(file);
    found.sort();
    return found.join(QLatin1Char(' '));
}

// What an upload onto the full disk of its own tmpfs does, as lines: one image is uploaded, the
// disk filled, a second one tried, the disk freed and the second tried again, with the files in
// the uploads folder and whether the first is whole after each step.
void uploadOnFullDisk(const QString& folder) {
    auto store = UploadStore::create(folder);
    const QByteArray first = upload_test::writerImage(1, upload_test::fullDiskImageBytes);
    const QByteArray second = upload_test::writerImage(2, upload_test::fullDiskImageBytes);
    const std::string firstPath = upload(*store, 1, first);
    const QString uploads = QDir(folder).filePath(QStringLiteral("uploads"));
    const auto firstWhole = [&] {
        QFile file(QString::fromStdString(firstPath));
        return file.open(QIODevice::ReadOnly) && file.readAll() == first ? "whole" : "damaged";
    };
    std::printf("first: %s\n",
                firstPath.rfind(folder.toStdString(), 0) == 0 ? "finished" : firstPath.c_str());
    const QString filler = testing_stored::fillUp(folder);
    std::printf("full: %s\n", upload(*store, 2, second).c_str());
    std::printf("after full: %s; first %s\n", qPrintable(contentOf(uploads)), firstWhole());
    QFile::remove(filler);
    const std::string secondPath = upload(*store, 2, second);
    std::printf("freed: %s\n",
                secondPath.rfind(folder.toStdString(), 0) == 0 ? "finished" : secondPath.c_str());
    std::printf("after freed: %s; first %s\n", qPrintable(contentOf(uploads)), firstWhole());
    testing_support::await(store->close());
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code =
            testing_stored::fullDiskMode(argc, argv, upload_test::fullDiskBytes, uploadOnFullDisk))
        return *code;
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: upload_writer FOLDER FIRST-GENERATION IMAGE-SIZE\n");
        return 2;
    }
    auto store = UploadStore::create(arguments[1]);
    const qsizetype size = arguments[3].toLongLong();
    for (std::int64_t generation = arguments[2].toLongLong();; ++generation) {
        const std::string path =
            upload(*store, generation, upload_test::writerImage(generation, size));
        if (path.rfind(arguments[1].toStdString(), 0) != 0) {
            std::fprintf(stderr, "generation %lld: %s\n", static_cast<long long>(generation),
                         path.c_str());
            return 1;
        }
        std::printf("%lld %s\n", static_cast<long long>(generation), path.c_str());
        std::fflush(stdout);
    }
}
