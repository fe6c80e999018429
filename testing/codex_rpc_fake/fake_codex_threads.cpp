/*
 * Plays Codex's thread life by installing per-method handlers on a FakeCodexRpc. The handlers work
 * on one shared State, in which a thread is never both archived and loaded. Each checks and
 * changes that state while the call is being made, then returns an answer that carries the
 * notifications due after it. Answers and notifications also go to the traffic file when one is
 * named; refusals do not.
 */
#include "testing/codex_rpc_fake/fake_codex_threads.h"

#include <QFile>
#include <QString>

namespace testing_support {

namespace json = platform::json;
using Map = json::object;
using Params = std::optional<Map>;

namespace {

// A Thread as Codex's schema has it, with what a new thread carries.
Map threadOf(const std::string& id, const std::string& cwd, std::string_view status) {
    return {{"id", id},
            {"sessionId", id},
            {"cliVersion", "0.177.3"},
            {"createdAt", 1'790'000'000},
            {"updatedAt", 1'790'000'000},
            {"cwd", cwd},
            {"ephemeral", false},
            {"modelProvider", "openai"},
            {"preview", ""},
            {"projectId", nullptr},
            {"name", nullptr},
            {"source", "appServer"},
            {"status", Map{{"type", status}}},
            {"turns", json::array()}};
}

// What a new thread's answer carries besides the thread.
Map startedAnswer(Map thread, const std::string& cwd) {
    return {{"thread", std::move(thread)},
            {"approvalPolicy", "on-request"},
            {"approvalsReviewer", "user"},
            {"cwd", cwd},
            {"model", "gpt-5.5"},
            {"modelProvider", "openai"},
            {"sandbox", Map{{"type", "workspaceWrite"},
                            {"writableRoots", json::array()},
                            {"networkAccess", false},
                            {"excludeTmpdirEnvVar", false},
                            {"excludeSlashTmp", false}}}};
}

void record(Map entry) {
    const QString path = qEnvironmentVariable("PELVARO_CODEX_TRAFFIC");
    if (path.isEmpty())
        return;
    QFile file(path);
    std::string line = platform::dumpJson(entry);
    line.push_back('\n');
    if (!file.open(QIODevice::Append) ||
        file.write(line.data(), qint64(line.size())) != qint64(line.size()))
        qFatal("cannot append to the Codex traffic file %s", qPrintable(path));
}

// An answer and what follows it, as recorded for the contract check.
FakeAnswer answered(const std::string& method, Map result) {
    // Written when the handler builds the answer, not when it is delivered: a held answer is in
    // the file from the moment of the call, even if the test later releases it with a replacement.
    record({{"codexAnswer", method}, {"result", result}});
    return FakeAnswer::result(std::move(result));
}

FakeAnswer then(FakeAnswer answer, std::string method, Map params) {
    record({{"codexNotification", method}, {"params", params}});
    return std::move(answer).then(std::move(method), std::move(params));
}

// Emitted while the call is still being answered, hence ahead of the answer, which deliverLater
// only posts; then() is for what comes behind it.
void notifyNow(FakeCodexRpc& codex, std::string method, Map params) {
    record({{"codexNotification", method}, {"params", params}});
    codex.notify(std::move(method), std::move(params));
}

std::string threadIdOf(const Params& params) {
    const json::string* id = params ? platform::jsonString(*params, "threadId") : nullptr;
    return id ? std::string(*id) : std::string();
}

} // namespace

FakeCodexThreads::FakeCodexThreads(std::string cwd) {
    m_state->cwd = std::move(cwd);
}

void FakeCodexThreads::serve(FakeCodexRpc& codex) {
    // The handlers share ownership of the state, so they outlast this object. Only loaded is
    // reset: archived and the id counter persist, so a second served process does not reuse an id.
    auto state = m_state;
    for (auto& [id, thread] : state->threads)
        thread.loaded = false;
    auto newThread = [state](const std::string& prefix, const std::string& method) {
        // One counter serves both prefixes: a start followed by a fork gives thread-new-1 and
        // thread-fork-2.
        const std::string id = prefix + std::to_string(++state->started);
        state->threads[id] = Thread{false, true};
        Map thread = threadOf(id, state->cwd, "idle");
        return then(answered(method, startedAnswer(thread, state->cwd)), "thread/started",
                    Map{{"thread", thread}});
    };
    codex.answer("thread/start",
                 [newThread](const Params&) { return newThread("thread-new-", "thread/start"); });
    codex.answer("thread/fork",
                 [newThread](const Params&) { return newThread("thread-fork-", "thread/fork"); });
    // Codex cannot find the rollout of an archived thread among the active ones.
    auto usable = [state](const Params& params) -> Thread* {
        // Null means the request is to be refused. The pointer leads into the map, whose nodes
        // stay put when other threads are added.
        auto found = state->threads.find(threadIdOf(params));
        return found == state->threads.end() || found->second.archived ? nullptr : &found->second;
    };
    codex.answer("thread/archive", [state, usable, &codex](const Params& params) {
        Thread* thread = usable(params);
        if (!thread)
            return FakeAnswer::rejected();
        const std::string id = threadIdOf(params);
        // Sent twice with the same content and before the answer: a listener sees two notLoaded
        // changes and later thread/archived. A thread that is not loaded gives only the last.
        if (thread->loaded)
            for (int twice = 0; twice < 2; ++twice)
                notifyNow(codex, "thread/status/changed",
                          Map{{"threadId", id}, {"status", Map{{"type", "notLoaded"}}}});
        *thread = Thread{true, false};
        return then(answered("thread/archive", Map{}), "thread/archived", Map{{"threadId", id}});
    });
    codex.answer("thread/unarchive", [state](const Params& params) {
        const std::string id = threadIdOf(params);
        // Looks the thread up itself because usable hides archived threads, the only ones accepted
        // here.
        auto found = state->threads.find(id);
        if (found == state->threads.end() || !found->second.archived)
            return FakeAnswer::rejected();
        // loaded is already false, as archiving cleared it, which agrees with the notLoaded status
        // answered below.
        found->second.archived = false;
        Map result{{"thread", threadOf(id, state->cwd, "notLoaded")}};
        return then(answered("thread/unarchive", std::move(result)), "thread/unarchived",
                    Map{{"threadId", id}});
    });
    codex.answer("thread/name/set", [usable](const Params& params) {
        if (!usable(params))
            return FakeAnswer::rejected();
        // The name goes into the notification alone; Thread stores none, so a later thread/resume
        // answers a null name.
        const json::value name = params ? platform::jsonValue(*params, "name") : json::value();
        return then(answered("thread/name/set", Map{}), "thread/name/updated",
                    Map{{"threadId", threadIdOf(params)}, {"threadName", name}});
    });
    codex.answer("thread/resume", [state, usable](const Params& params) {
        Thread* thread = usable(params);
        if (!thread)
            return FakeAnswer::rejected();
        // Makes a later thread/archive send its status changes; resuming an already loaded thread
        // succeeds the same way.
        thread->loaded = true;
        return answered(
            "thread/resume",
            startedAnswer(threadOf(threadIdOf(params), state->cwd, "idle"), state->cwd));
    });
}

void FakeCodexThreads::add(const std::string& threadId) {
    // Replaces an entry of the same id, so an archived or loaded thread becomes neither.
    m_state->threads[threadId] = Thread{};
}

bool FakeCodexThreads::holds(const std::string& threadId) const {
    return m_state->threads.contains(threadId);
}

bool FakeCodexThreads::archived(const std::string& threadId) const {
    auto found = m_state->threads.find(threadId);
    // False for an unknown thread as well; holds tells the two cases apart.
    return found != m_state->threads.end() && found->second.archived;
}

} // namespace testing_support
