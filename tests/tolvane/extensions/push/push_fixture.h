#pragma once

#include "platform/data_protection.h"
#include "testing/push_api/push_api_standin.h"
#include "testing/test_tls/test_tls.h"
#include "tolvane/extensions/push/push_notifications.h"
#include "tolvane/extensions/push/push_transport.h"

#include <QFile>
#include <QTemporaryDir>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

// Failure messages show JSON as JSON.
namespace boost::json {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of the JSON types to be picked up.
inline void PrintTo(const object& value, std::ostream* out) {
    *out << serialize(value);
}
inline void PrintTo(const value& value, std::ostream* out) {
    *out << serialize(value);
}
} // namespace boost::json

namespace push_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testing_push_api::PushApiAnswer;
using testing_push_api::PushApiStandIn;
using testing_tls::suiteTls;
using tolvane::extensions::push::PushNotifications;
using tolvane::extensions::push::PushNotificationsOptions;
using tolvane::extensions::push::PushTransport;
using tolvane::extensions::push::PushTransportOptions;

inline std::string hex(char digit, std::size_t count = 64) {
    return std::string(count, digit);
}

// A loopback HTTPS push API, a data folder and a key folder of the test's own, a clock the test
// moves and a device registry the test edits.
class PushWorld : public ::testing::Test {
protected:
    PushWorld()
        : api(suiteTls().server(true)) {}

    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Read before it is overwritten, so that TearDown() can put it back for the next test in
        // the process.
        m_savedKeyFolder = qgetenv(platform::protectionKeyFolderVariable);
        qputenv(platform::protectionKeyFolderVariable, (m_dir.path() + u"/keys"_s).toLocal8Bit());
    }
    void TearDown() override { qputenv(platform::protectionKeyFolderVariable, m_savedKeyFolder); }

    PushTransportOptions transportOptions() const {
        PushTransportOptions options;
        options.endpoints = api.endpoints();
        options.tls = suiteTls().trusting();
        // Generous: a TLS exchange on a loaded machine takes its time; the tests of a bound set
        // a short one.
        options.connectTimeout = 60s;
        options.exchangeTimeout = 60s;
        return options;
    }

    PushNotificationsOptions options() const {
        PushNotificationsOptions options;
        options.transportOptions = transportOptions();
        // Captures the fixture and not the value of `now`: moving `now` moves the time of a
        // running store. A store must therefore not outlive the fixture.
        options.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
        };
        return options;
    }

    std::unique_ptr<PushNotifications> make(PushNotificationsOptions given) {
        return std::make_unique<PushNotifications>(
            [this](std::string_view client) -> std::optional<std::string> {
                // A client missing from the map has no device id at all, which differs from one
                // whose id is the empty string; tests use both.
                const auto found = devices.find(std::string(client));
                if (found == devices.end())
                    return std::nullopt;
                return found->second;
            },
            dataFolder(),
            [this](std::string_view client) { return devices.contains(std::string(client)); },
            std::move(given));
    }
    std::unique_ptr<PushNotifications> make() { return make(options()); }

    QString dataFolder() const { return m_dir.path() + u"/data"_s; }
    QString filePath() const { return dataFolder() + u"/push-subscriptions.json"_s; }
    QString root() const { return m_dir.path(); }

    QByteArray fileBytes() const {
        QFile file(filePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }
    json::object file() const {
        // The view passed to the parser points into `bytes`, which is why they have a name here. A
        // missing file gives no bytes, and parsing empty text throws.
        const QByteArray bytes = fileBytes();
        return json::parse(std::string_view(bytes.constData(), bytes.size())).as_object();
    }
    void writeFile(const QByteArray& bytes) const {
        // The data folder does not exist until somebody creates it, and opening a file does not
        // create its folders.
        QDir().mkpath(dataFolder());
        QFile file(filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // A query that registers `secret` for every kind of event unless told otherwise.
    static json::object query(const std::string& secret, bool completion = true, bool action = true,
                              bool failure = true) {
        json::object query;
        query["secret"] = secret;
        query["enabled"] = true;
        query["token"] = hex('b');
        query["environment"] = "production";
        query["completion"] = completion;
        query["action"] = action;
        query["failure"] = failure;
        return query;
    }

    // 200 with {"status": word, "pad": ...} of exactly `size` bytes.
    static PushApiAnswer paddedAnswer(const char* word, qsizetype size) {
        const QByteArray head = R"({"status":")" + QByteArray(word) + R"(","pad":")";
        // The 2 is the closing quote and brace. For "ready" the head takes 25 bytes, so a size of
        // 4,097 gets 4,070 bytes of padding: 25 + 4,070 + 2.
        return PushApiAnswer::raw(head + QByteArray(size - head.size() - 2, 'x') + R"("})");
    }

    static json::object body(const testing_push_api::PushApiRequest& request) {
        return json::parse(std::string_view(request.body.constData(), request.body.size()))
            .as_object();
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : api.requests())
            out.push_back(request.path.toStdString());
        return out;
    }

    PushApiStandIn api;
    // Milliseconds since the epoch, the unit of `expiresAt` in the stored records too.
    std::int64_t now = 1'800'000'000'000;
    std::map<std::string, std::string> devices = {{"c1", "d1"}, {"c2", "d2"}};

private:
    QTemporaryDir m_dir;
    QByteArray m_savedKeyFolder;
};

} // namespace push_test
