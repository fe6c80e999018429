// The Codex clients' pipe on Windows: a named pipe served by this user, read by a thread of its
// own that hands what it reads to the loop.
#include "tolvane/codex/native_activity_pipe.h"

#include "testing/codex_pipe/fake_pipe_server.h"
#include "testing/test_main/await.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::spinUntil;
using tolvane::codex::ActivityPipe;
using tolvane::codex::ActivityPipeOpenStatus;
using tolvane::codex::openActivityPipe;

namespace {

namespace json = platform::json;

// A pipe name of the test's own: every suite of a run shares one Wine session.
std::string uniquePipeName() {
    return "codex-ipc-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// The handlers capture this object, so it must stay at its address and outlive the pipe. pipe is
// declared last and is therefore destroyed first, while received and closings still exist.
struct PipeClient {
    QByteArray received;
    // A count and not a flag, so that a second onClosed would show.
    int closings = 0;
    std::unique_ptr<ActivityPipe> pipe;

    ActivityPipe::Handlers handlers() {
        return {.onBytes = [this](QByteArray bytes) { received += bytes; },
                .onClosed = [this] { ++closings; }};
    }
};

json::object initializeRequest() {
    return {{"type", "request"}, {"requestId", "r1"}, {"method", "initialize"}};
}

class ActivityPipeWin : public ::testing::Test {
protected:
    // The server takes the bare name and the client the full path. m_name stands first because
    // m_path is initialised from it.
    std::string m_name = uniquePipeName();
    std::string m_path = R"(\\.\pipe\)" + m_name;
};

TEST_F(ActivityPipeWin, WithoutAServerThePipeIsUnavailable) {
    PipeClient client;
    // A failed opening is told by the status and a null pipe, not by an exception.
    const auto opening = openActivityPipe(m_path, client.handlers());
    EXPECT_EQ(opening.status, ActivityPipeOpenStatus::unavailable);
    EXPECT_EQ(opening.pipe, nullptr);
}

TEST_F(ActivityPipeWin, WritesReachTheServerAndItsAnswerComesBackOnTheLoop) {
    codex_pipe::FakePipeServer server(m_name);
    PipeClient client;
    auto opening = openActivityPipe(m_path, client.handlers());
    ASSERT_EQ(opening.status, ActivityPipeOpenStatus::opened);
    client.pipe = std::move(opening.pipe);
    // The opened status speaks for the client's end; the server may notice its client a little
    // later, so its view is polled.
    ASSERT_TRUE(spinUntil([&] { return server.hasClient(); }));

    // The test frames the JSON itself: the pipe carries plain bytes in both directions and knows
    // nothing of messages.
    client.pipe->write(codex_pipe::frame(platform::dumpJson(initializeRequest())));
    ASSERT_TRUE(spinUntil([&] { return server.received().size() == 1; }));
    EXPECT_EQ(server.received().front(), initializeRequest());

    const json::object answer = {{"type", "response"},
                                 {"requestId", "r1"},
                                 {"method", "initialize"},
                                 {"resultType", "success"},
                                 {"result", {{"clientId", "observer-client"}}}};
    const QByteArray expected = codex_pipe::frame(platform::dumpJson(answer));
    // The answer may come in several pieces. Waiting for at least the expected size also ends when
    // too much arrives, and the comparison below then finds the surplus.
    ASSERT_TRUE(spinUntil([&] { return client.received.size() >= expected.size(); }));
    EXPECT_EQ(client.received, expected);
    EXPECT_EQ(client.closings, 0);
    client.pipe->close();
}

TEST_F(ActivityPipeWin, ReadsComeInChunksOfAtMostTheChunkSize) {
    codex_pipe::FakePipeServer server(m_name);
    // received and largest are declared before opening, so they outlive the pipe whose handler
    // refers to them.
    QByteArray received;
    qsizetype largest = 0;
    auto opening = openActivityPipe(m_path,
                                    {.onBytes =
                                         [&](QByteArray bytes) {
                                             largest = std::max(largest, bytes.size());
                                             received += bytes;
                                         },
                                     .onClosed = [] {}},
                                    {.readChunkBytes = 3});
    ASSERT_EQ(opening.status, ActivityPipeOpenStatus::opened);
    ASSERT_TRUE(spinUntil([&] { return server.hasClient(); }));
    // 20 characters repeated 50 times make 1000 bytes, so chunks of at most 3 need at least 334
    // calls of onBytes. Comparing the joined bytes shows that none is lost or out of order.
    const QByteArray bytes = QByteArray("0123456789abcdefghij").repeated(50);
    server.sendRaw(bytes);
    ASSERT_TRUE(spinUntil([&] { return received.size() >= bytes.size(); }));
    EXPECT_EQ(received, bytes);
    EXPECT_LE(largest, 3);
    opening.pipe->close();
}

TEST_F(ActivityPipeWin, TheServerDroppingTheClientClosesThePipeOnce) {
    codex_pipe::FakePipeServer server(m_name);
    PipeClient client;
    auto opening = openActivityPipe(m_path, client.handlers());
    ASSERT_EQ(opening.status, ActivityPipeOpenStatus::opened);
    client.pipe = std::move(opening.pipe);
    ASSERT_TRUE(spinUntil([&] { return server.hasClient(); }));
    server.dropClient();
    ASSERT_TRUE(spinUntil([&] { return client.closings > 0; }));
    // Writing to a pipe that has ended must do no harm: it neither fails the caller nor reports
    // the closing again. The wait after it gives a late second onClosed the time to arrive.
    client.pipe->write("after the end");
    spinFor(200ms);
    EXPECT_EQ(client.closings, 1);
}

TEST_F(ActivityPipeWin, AfterCloseNoHandlerRunsAndTheServerSeesTheClientGo) {
    codex_pipe::FakePipeServer server(m_name);
    PipeClient client;
    auto opening = openActivityPipe(m_path, client.handlers());
    ASSERT_EQ(opening.status, ActivityPipeOpenStatus::opened);
    client.pipe = std::move(opening.pipe);
    ASSERT_TRUE(spinUntil([&] { return server.hasClient(); }));
    server.sendRaw("already sent");
    // No spin stands between sending and closing, so what the reading thread has picked up can at
    // most be waiting for the loop. Closing has to drop that as well.
    client.pipe->close();
    client.pipe.reset();
    server.sendRaw("sent later");
    // Spinning now would run anything still queued. client itself is alive, so a stray handler
    // would show in its fields.
    spinFor(200ms);
    EXPECT_EQ(client.received, QByteArray());
    EXPECT_EQ(client.closings, 0);
    EXPECT_TRUE(spinUntil([&] { return !server.hasClient(); }));
}

} // namespace
