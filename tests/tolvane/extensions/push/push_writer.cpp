// Registers push secrets again and again until it is killed, printing each generation once its
// registration was answered "ready" (saved to the file).
//
// Arguments: the data folder and the first generation; or "--full-disk FOLDER" (below). The
// push API answers "ready" in process: the file is what is under test, and a network exchange
// between the writes would only keep the kills out of them.
#include "tests/tolvane/extensions/push/push_writer.h"

#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"
#include "tolvane/extensions/push/push_notifications.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using tolvane::extensions::push::PushNotifications;
using tolvane::extensions::push::PushNotificationsOptions;

// A push store over `folder` whose phone is paired and whose push API accepts everything;
// `sent` hears the secrets of the sends it asks for.
std::unique_ptr<PushNotifications> pushOver(const QString& folder,
                                            std::vector<std::string>* sent = nullptr) {
    PushNotificationsOptions options;
    options.transport = [sent](std::string operation,
                               json::object body) -> QCoro::Task<json::object> {
        if (sent && operation == "send")
            sent->push_back(std::string(body.at("secret").as_string()));
        co_return json::object{{"status", operation == "send" ? "sent" : "ready"}};
    };
    return std::make_unique<PushNotifications>(
        [](std::string_view) -> std::optional<std::string> { return push_test::writerDevice; },
        folder, [](std::string_view) { return true; }, std::move(options));
}

std::string statusOf(const json::object& answer) {
    return std::string(answer.at("status").as_string());
}

// The generations a fresh store over `folder` reads back, as the sends it makes show them.
std::string readBack(const QString& folder) {
    std::vector<std::string> sent;
    auto push = pushOver(folder, &sent);
    testing_support::await(push->send("agent-1", "finished", "server-1"));
    testing_support::await(push->close());
    std::string generations;
    for (const auto& secret : sent)
        generations +=
            (generations.empty() ? "" : " ") + std::to_string(push_test::writerGeneration(secret));
    return generations.empty() ? "none" : generations;
}

// What a registration on the full disk of its own tmpfs does, as lines: one registration is
// stored, the disk filled, a second one tried and the file read back, the disk freed, a third
// tried and the file read back, then the folder's names.
void registerOnFullDisk(const QString& folder) {
    auto push = pushOver(folder);
    const auto attempt = [&](const char* label, std::int64_t generation) {
        const json::object answer = testing_support::await(
            push->configure(push_test::writerQuery(generation), push_test::writerClient));
        std::printf("%s: %s\n", label, statusOf(answer).c_str());
    };
    attempt("first", 1);
    const QString filler = testing_stored::fillUp(folder);
    attempt("full", 2);
    std::printf("after full: %s\n", readBack(folder).c_str());
    QFile::remove(filler);
    attempt("freed", 3);
    std::printf("after freed: %s\n", readBack(folder).c_str());
    testing_support::await(push->close());
    testing_stored::printEntryNames(folder);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code =
            testing_stored::fullDiskMode(argc, argv, push_test::fullDiskBytes, registerOnFullDisk))
        return *code;
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: push_writer FOLDER FIRST-GENERATION\n");
        return 2;
    }
    auto push = pushOver(arguments[1]);
    for (std::int64_t generation = arguments[2].toLongLong();; ++generation) {
        const json::object answer = testing_support::await(
            push->configure(push_test::writerQuery(generation), push_test::writerClient));
        if (statusOf(answer) != "ready") {
            std::fprintf(stderr, "generation %lld: %s\n", static_cast<long long>(generation),
                         statusOf(answer).c_str());
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(generation));
        std::fflush(stdout);
    }
}
