#include "testing/push_api/push_api_standin.h"

#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testing_push_api::PushApiAnswer;
using testing_push_api::PushApiStandIn;
using testing_support::spinFor;
using testing_support::spinUntil;

class PushApiStandInTest : public ::testing::Test {
protected:
    // Made on first use and shared by the tests, so the server's certificate and the client's
    // trust come from the same object.
    static const testing_tls::TestTls& tls() {
        static const testing_tls::TestTls made;
        return made;
    }

    // POSTs `body` to `path` and leaves the reply running.
    QNetworkReply* post(PushApiStandIn& api, const QString& path, const QByteArray& body) {
        QNetworkRequest request(QUrl(QString::fromStdString(api.endpoints().origin()) + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        request.setRawHeader("x-probe", "1");
        request.setSslConfiguration(tls().trusting());
        return m_client.post(request, body);
    }

    // Gives 0 while there is no response, because an unset attribute converts to zero.
    static int statusOf(QNetworkReply* reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    QNetworkAccessManager m_client;
};

TEST_F(PushApiStandInTest, RecordsEveryRequestAndAnswersInTurn) {
    PushApiStandIn api(tls().server(true));
    EXPECT_EQ(api.endpoints().origin(), "https://127.0.0.1:" + std::to_string(api.port()));
    // Queued answers are used up in order, one per request, whatever the path. The first two
    // requests take these and the remaining two fall back to the default.
    api.queue(PushApiAnswer::status("pending", std::string(64, 'e')));
    api.queue(PushApiAnswer::code(429));
    api.setDefaultAnswer(PushApiAnswer::raw(QByteArray(5000, 'x')));

    struct Case {
        QString path;
        int status;
        QByteArray body;
    };
    // The last two rows differ in path but share the default answer, and an unknown path is served
    // like a known one. The 5000 bytes check that a longer body arrives whole.
    const std::vector<Case> cases = {
        {u"/push/v1/configure"_s, 200,
         R"({"status":"pending","enrollment":")" + QByteArray(64, 'e') + R"("})"},
        {u"/push/v1/send"_s, 429, R"({"status":"ready","error":"refused"})"},
        {u"/elsewhere"_s, 200, QByteArray(5000, 'x')},
        {u"/push/v1/revoke"_s, 200, QByteArray(5000, 'x')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path.toStdString());
        std::unique_ptr<QNetworkReply> reply(
            post(api, cases[i].path, "{\"n\":" + QByteArray::number(int(i)) + "}"));
        ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        EXPECT_EQ(statusOf(reply.get()), cases[i].status);
        EXPECT_EQ(reply->readAll(), cases[i].body);
        // The record grows by one per request, even when the answer is an error status.
        ASSERT_EQ(api.requests().size(), i + 1);
        const auto& seen = api.requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, cases[i].path);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        // The header was sent in lower case and is looked up in upper case, so the lookup must
        // ignore case.
        EXPECT_EQ(seen.header("X-PROBE"), "1");
        EXPECT_EQ(seen.body, "{\"n\":" + QByteArray::number(int(i)) + "}");
    }
}

TEST_F(PushApiStandInTest, NothingAtAllHoldsTheConnectionOpen) {
    PushApiStandIn api(tls().server(true));
    api.queue(PushApiAnswer::nothing());
    std::unique_ptr<QNetworkReply> reply(post(api, u"/push/v1/send"_s, "{}"));
    // The request has to arrive first; otherwise an unfinished reply would only show that it was
    // still on its way.
    ASSERT_TRUE(spinUntil([&] { return api.requests().size() == 1; }));
    spinFor(300ms);
    EXPECT_FALSE(reply->isFinished());
    // Aborting ends the held request from the client's side. The silent answer was queued once, so
    // the next request gets the built-in default, as no other was set.
    reply->abort();
    // The next request is answered as usual.
    std::unique_ptr<QNetworkReply> next(post(api, u"/push/v1/send"_s, "{}"));
    ASSERT_TRUE(spinUntil([&] { return next->isFinished(); }));
    EXPECT_EQ(statusOf(next.get()), 200);
    EXPECT_EQ(next->readAll(), R"({"status":"ready"})");
}

// The program a person runs beside the desktop runner: its origin first, then one line a request
// that says what it was for and never carries the registration's credentials.
TEST_F(PushApiStandInTest, TheProgramPrintsItsOriginAndEachRequestWithoutItsCredentials) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString caFile = scratch.filePath(u"ca.pem"_s);
    QProcess program;
    program.start(QStringLiteral(PELVARO_PUSH_API_STANDIN_PATH), {u"--ca-file"_s, caFile});
    // The program prints its origin once it is ready, so this wait covers its whole start. The
    // certificate file is read after this point, when it must already exist.
    ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }, 30s))
        << program.readAllStandardError().toStdString();
    const QUrl origin(QString::fromUtf8(program.readLine().trimmed()));
    ASSERT_EQ(origin.host(), u"127.0.0.1"_s);

    QNetworkRequest request(QUrl(origin.toString() + u"/push/v1/send"_s));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The program makes its own certificate, so the client trusts the file it wrote and not the
    // fixture's TLS setup.
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.addCaCertificates(QSslCertificate::fromPath(caFile));
    request.setSslConfiguration(trust);
    const std::string secret(64, 'c');
    // The body mixes a credential with two harmless members, to show which of them reach the
    // printed line.
    std::unique_ptr<QNetworkReply> reply(m_client.post(
        request, QByteArray::fromStdString(R"({"secret":")" + secret +
                                           R"(","reason":"finished","agentId":"a-1"})")));
    ASSERT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(statusOf(reply.get()), 200) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll(), R"({"status":"ready"})");

    ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }));
    const std::string line = program.readLine().trimmed().toStdString();
    // Exact equality already rules out the secret; the search below states that requirement by
    // itself, should the line's format change.
    EXPECT_EQ(line, "POST /push/v1/send reason=finished agentId=a-1");
    EXPECT_EQ(line.find(secret), std::string::npos);
    // The program keeps serving until it is stopped, so the test ends it and waits for it to exit.
    program.kill();
    program.waitForFinished();
}

} // namespace
