// phone-sim [options] CODE_OR_LINK
//
// Pairs with a desktop through the relay the code names (or --relay), then reads session
// requests as JSON lines on standard input and prints, one compact JSON line each, the
// `server_info` status and every session message the desktop sends (answers and events). A
// request without `requestId` gets one ("cli-1", ...); one with `"requestId": null` is sent
// without. A line {"type":"upload","path":FILE,"mimeType":TYPE} is this program's own command: it
// uploads the file in binary frames and prints {"type":"upload_result","path":FILE} with the
// descriptor as `file` (to be named in a message's `attachments`) or the failure's code as
// `error`. At the end of input it waits for the outstanding answers and uploads (at most
// --wait-ms), lingers --linger-ms for late events and closes.
//
//   --key-text TEXT          the pairing code's key text (the desktop's setting)
//   --relay ws://HOST:PORT   relay address instead of the offer's endpoint
//   --client-id ID           (default: random)
//   --platform NAME          clientPlatform of the hello (default android; "none" omits it)
//   --connection-token T     reconnect with this token instead of pairing
//   --token-file FILE        read the token from FILE when it exists; write a new one there
//   --text-frames            ask for and send base64 text frames instead of binary ones
//   --timeout-ms N           each wait of the handshake (default 10000)
//   --wait-ms N --linger-ms N
//
// Exit codes: 0 done, 1 pairing failed (its code on standard error), 2 usage or invalid code,
// 3 the connection ended before the answers came.
#include "marquell/velmora_error.h"
#include "platform/async/timing.h"
#include "platform/json.h"
#include "testing/phone/phone_sim.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>

#include <iostream>
#include <set>
#include <string>
#include <thread>

using namespace Qt::StringLiterals;
namespace json = platform::json;

namespace {

struct Settings {
    marquell::PairingSettings pairing;
    std::optional<QUrl> relay;
    testing_phone::PhoneOptions phone;
    std::optional<std::string> connectionToken;
    std::optional<QString> tokenFile;
    std::string code;
    std::chrono::milliseconds wait{30000};
    std::chrono::milliseconds linger{0};
};

struct CliState {
    std::set<std::string> outstanding;
    bool endOfInput = false;
    std::uint64_t nextId = 0;
    platform::Completion<void> finished;

    void checkFinished() {
        if (endOfInput && outstanding.empty())
            finished.complete();
    }
};

int usage(const char* problem) {
    std::cerr << "phone-sim: " << problem << "\nusage: phone-sim [options] CODE_OR_LINK\n";
    return 2;
}

std::optional<Settings> parseArguments(const QStringList& arguments, int& error) {
    Settings settings;
    auto next = [&](qsizetype& i) -> std::optional<QString> {
        if (i + 1 >= arguments.size())
            return std::nullopt;
        return arguments[++i];
    };
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!argument.startsWith(u"--"_s)) {
            if (!settings.code.empty()) {
                error = usage("more than one code");
                return std::nullopt;
            }
            settings.code = argument.toStdString();
            continue;
        }
        if (argument == u"--text-frames"_s) {
            settings.phone.binaryCiphertext = false;
            settings.phone.sendBinary = false;
            continue;
        }
        auto value = next(i);
        if (!value) {
            error = usage("option without value");
            return std::nullopt;
        }
        bool ok = true;
        if (argument == u"--key-text"_s)
            settings.pairing.keyText = value->toStdString();
        else if (argument == u"--relay"_s)
            settings.relay = QUrl(*value);
        else if (argument == u"--client-id"_s)
            settings.phone.clientId = value->toStdString();
        else if (argument == u"--platform"_s)
            settings.phone.clientPlatform =
                *value == u"none"_s ? std::nullopt : std::optional(value->toStdString());
        else if (argument == u"--connection-token"_s)
            settings.connectionToken = value->toStdString();
        else if (argument == u"--token-file"_s)
            settings.tokenFile = *value;
        else if (argument == u"--timeout-ms"_s)
            settings.phone.timeout = std::chrono::milliseconds(value->toInt(&ok));
        else if (argument == u"--wait-ms"_s)
            settings.wait = std::chrono::milliseconds(value->toInt(&ok));
        else if (argument == u"--linger-ms"_s)
            settings.linger = std::chrono::milliseconds(value->toInt(&ok));
        else
            ok = false;
        if (!ok) {
            error = usage("unknown option or bad value");
            return std::nullopt;
        }
    }
    if (settings.code.empty()) {
        error = usage("no code");
        return std::nullopt;
    }
    return settings;
}

void printLine(const json::object& message) {
    std::cout << platform::dumpJson(message) << std::endl;
}

json::object statusLine(const json::object& info) {
    json::object line;
    line["type"] = "status";
    line["payload"] = info;
    return line;
}

// The upload an input line asked for; its outcome is printed as a line of its own.
QCoro::Task<void> uploadFile(testing_phone::PhoneSimulator& phone, CliState& state, std::string key,
                             QString path, std::string mimeType) {
    json::object line{{"type", "upload_result"}, {"path", path.toStdString()}};
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("file_unreadable");
        auto uploading = phone.upload(testing_phone::uploadOf(
            QFileInfo(path).fileName().toStdString(), std::move(mimeType), file.readAll()));
        line["file"] = co_await std::move(uploading);
    } catch (const testing_phone::PhoneError& failure) {
        line["error"] = failure.code();
    } catch (const std::exception& failure) {
        line["error"] = failure.what();
    }
    printLine(line);
    state.outstanding.erase(key);
    state.checkFinished();
}

// One line of input: sent as a session message, its request id remembered.
void handleLine(testing_phone::PhoneSimulator& phone, CliState& state, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    json::object message;
    try {
        message = platform::parseJsonObject(line);
    } catch (const std::exception&) {
        std::cerr << "phone-sim: input line is not a JSON object\n";
        return;
    }
    const auto* type = platform::jsonString(message, "type");
    if (!type) {
        std::cerr << "phone-sim: input line has no text type\n";
        return;
    }
    if (*type == "upload") {
        const auto* path = platform::jsonString(message, "path");
        const auto* mimeType = platform::jsonString(message, "mimeType");
        if (!path || !mimeType) {
            std::cerr << "phone-sim: an upload line needs a text path and mimeType\n";
            return;
        }
        std::string key = "upload-" + std::to_string(++state.nextId);
        state.outstanding.insert(key);
        // Runs on by itself; it reports its own failures.
        uploadFile(phone, state, std::move(key),
                   QString::fromUtf8(path->data(), qsizetype(path->size())),
                   std::string(*mimeType));
        return;
    }
    auto* requestId = message.if_contains("requestId");
    if (!requestId) {
        message["requestId"] = "cli-" + std::to_string(++state.nextId);
        requestId = message.if_contains("requestId");
    }
    if (requestId->is_null())
        message.erase("requestId");
    else if (requestId->is_string())
        state.outstanding.insert(std::string(requestId->as_string()));
    phone.sendMessage(message);
}

QCoro::Task<void> printMessages(testing_phone::PhoneSimulator& phone, CliState& state) {
    for (;;) {
        json::object message;
        try {
            message = co_await phone.nextMessage();
        } catch (const testing_phone::PhoneError& error) {
            if (error.code() == "phone_timeout")
                continue;
            break;
        }
        printLine(message);
        const auto* type = platform::jsonString(message, "type");
        const auto* payload = platform::jsonObject(message, "payload");
        if (type && payload && (*type == "rpc_response" || *type == "rpc_error")) {
            if (const auto* id = platform::jsonString(*payload, "requestId"))
                state.outstanding.erase(std::string(*id));
            state.checkFinished();
        }
    }
    state.finished.complete();
}

QCoro::Task<int> run(testing_phone::PhoneSimulator& phone, Settings& settings, CliState& state) {
    json::object info;
    try {
        info = co_await phone.pair(settings.relay);
    } catch (const testing_phone::PhoneError& error) {
        std::cerr << "phone-sim: pairing failed: " << error.code();
        if (error.code() == "connection_revoked")
            std::cerr << ' ' << error.what();
        std::cerr << '\n';
        co_return 1;
    }
    printLine(statusLine(info));
    if (settings.tokenFile && platform::jsonString(info, "connectionToken")) {
        QFile file(*settings.tokenFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QByteArray::fromStdString(*phone.connectionToken()));
    }

    auto printing = platform::share<void>(printMessages(phone, state));
    // Standard input is read on a thread of its own; each line is handled on the loop.
    std::thread([&phone, &state] {
        std::string line;
        while (std::getline(std::cin, line))
            QMetaObject::invokeMethod(qApp,
                                      [&phone, &state, line] { handleLine(phone, state, line); });
        QMetaObject::invokeMethod(qApp, [&state] {
            state.endOfInput = true;
            state.checkFinished();
        });
    }).detach();

    auto finished = state.finished.future();
    const bool done = co_await platform::sleepFor(settings.wait, finished);
    const bool answered = state.outstanding.empty();
    if (phone.isOpen() && settings.linger.count() > 0)
        co_await platform::sleepFor(settings.linger);
    const bool stillOpen = phone.isOpen();
    phone.close();
    auto ended = phone.closed();
    co_await platform::sleepFor(std::chrono::milliseconds(2000),
                                platform::share<void>(std::move(ended)));
    (void)printing;
    if (!answered || (!done && !stillOpen))
        co_return 3;
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int error = 0;
    auto settings = parseArguments(app.arguments().mid(1), error);
    if (!settings)
        return error;
    if (settings->tokenFile && !settings->connectionToken) {
        QFile file(*settings->tokenFile);
        if (file.open(QIODevice::ReadOnly))
            settings->connectionToken = file.readAll().trimmed().toStdString();
    }

    std::optional<testing_phone::PhoneOffer> offer;
    try {
        offer = testing_phone::decodeOffer(settings->code, settings->pairing);
    } catch (const marquell::RelayException& failure) {
        std::cerr << "phone-sim: " << failure.code() << '\n';
        return 2;
    } catch (const std::invalid_argument& failure) {
        std::cerr << "phone-sim: " << failure.what() << '\n';
        return 2;
    }

    testing_phone::PhoneSimulator phone(*offer, settings->phone);
    if (settings->connectionToken && !settings->connectionToken->empty())
        phone.setConnectionToken(settings->connectionToken);
    CliState state;
    QTimer::singleShot(0, &app, [&] {
        [](testing_phone::PhoneSimulator& phone, Settings& settings,
           CliState& state) -> QCoro::Task<void> {
            const int code = co_await run(phone, settings, state);
            QCoreApplication::exit(code);
        }(phone, *settings, state);
    });
    const int code = app.exec();
    std::cout.flush();
    // The input thread may still sit in a blocking read.
    std::_Exit(code);
}
