// The thread life FakeCodexThreads plays, as the pinned Codex CLI showed it live: each
// notification follows its answer, and an archived thread is refused until it is unarchived.
#include "testing/codex_rpc_fake/fake_codex_threads.h"
#include "testing/test_main/await.h"

#include <gtest/gtest.h>

using testing_support::await;
using testing_support::FakeCodexRpc;
using testing_support::FakeCodexThreads;
namespace json = platform::json;
using Map = json::object;

// The test interleaves answers and notifications in one list, so it checks their relative order as
// well as their content.
TEST(FakeCodexThreads, NotificationsFollowTheirAnswersAndAnArchivedThreadIsRefused) {
    FakeCodexRpc codex;
    FakeCodexThreads threads;
    threads.serve(codex);
    std::vector<std::string> heard;
    auto listening = codex.notifications().listen(
        [&](const Map& note) { heard.emplace_back(note.at("method").as_string()); });
    // Each answer is noted where its caller resumes, before the notifications that follow it.
    auto noting = [&](std::string method, Map params) -> QCoro::Task<> {
        // The text is built up locally and pushed once the call has resumed or thrown, so a
        // refusal takes its place in the order just as an answer does.
        std::string noted = "answer " + method;
        try {
            const Map answer = co_await codex.call(method, std::move(params));
            noted += answer.contains("thread") ? " with its thread" : "";
        } catch (const tolvane::codex::CodexRpcException& refusal) {
            noted += ": " + refusal.code();
        }
        heard.push_back(noted);
    };
    auto call = [&](std::string method, Map params) {
        // Waiting ends when the answer has been noted, which may be before its notifications come.
        // The extra 20 ms of event loop lets them land before the next call adds its own entries.
        await(noting(std::move(method), std::move(params)));
        testing_support::spinFor(std::chrono::milliseconds(20));
    };
    call("thread/start", Map{{"cwd", "/"}});
    const Map thread{{"threadId", "thread-new-1"}};
    call("thread/archive", thread);
    // While archived, the thread refuses a second archive as well as a resume, and neither refusal
    // brings a notification.
    for (const char* refused : {"thread/archive", "thread/resume"})
        call(refused, thread);
    call("thread/name/set", Map{{"threadId", "thread-new-1"}, {"name", "x"}});
    call("thread/unarchive", thread);
    // The thread is live again by now, so unarchiving it twice is refused just like archiving it
    // twice.
    call("thread/unarchive", thread);
    call("thread/resume", thread);
    listening.cancel();

    // Equality is exact, so a stray notification fails the test too: the final resume must be
    // followed by none.
    const std::vector<std::string> expected = {
        "answer thread/start with its thread",
        "thread/started",
        "thread/status/changed",
        "thread/status/changed",
        "answer thread/archive",
        "thread/archived",
        "answer thread/archive: codex_request_rejected",
        "answer thread/resume: codex_request_rejected",
        "answer thread/name/set: codex_request_rejected",
        "answer thread/unarchive with its thread",
        "thread/unarchived",
        "answer thread/unarchive: codex_request_rejected",
        "answer thread/resume with its thread",
    };
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(threads.archived("thread-new-1"));
}
