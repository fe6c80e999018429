#pragma once

#include "testing/codex_rpc_fake/codex_rpc_fake.h"

#include <map>
#include <memory>
#include <string>

namespace testing_support {

// Scripts a FakeCodexRpc with the thread life of Codex 0.177.3, as the installed CLI shows it:
// `thread/start` and `thread/fork` answer a new idle thread ("thread-new-1", … and
// "thread-fork-1", …) and then send `thread/started`; `thread/archive` sends
// `thread/status/changed` (notLoaded) for a loaded thread, answers {} and sends `thread/archived`;
// `thread/unarchive` answers the thread and sends `thread/unarchived`; `thread/name/set` answers
// {} and sends `thread/name/updated`; `thread/resume` answers the thread and loads it. Codex
// refuses (codex_request_rejected) to archive, rename or resume an archived or unknown thread,
// and to unarchive one that is not archived. With PELVARO_CODEX_TRAFFIC set, its answers and
// notifications are recorded for the contract check as {"codexAnswer": method, "result"} and
// {"codexNotification": method, "params"}.
class FakeCodexThreads {
public:
    explicit FakeCodexThreads(std::string cwd = "/");

    // Scripts `codex`, a Codex process started afresh over the threads on disk: none is loaded.
    // The threads outlive it, as they outlive a Codex process.
    void serve(FakeCodexRpc& codex);

    // A thread Codex holds on disk, not loaded.
    void add(const std::string& threadId);
    bool holds(const std::string& threadId) const;
    bool archived(const std::string& threadId) const;

private:
    struct Thread {
        bool archived = false;
        bool loaded = false;
    };
    struct State {
        std::string cwd;
        std::map<std::string, Thread> threads;
        int started = 0;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace testing_support
