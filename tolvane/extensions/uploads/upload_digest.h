#pragma once

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::extensions::uploads {

// The SHA-256 of an upload's bytes, worked out on a worker while the bytes stream in, in the
// order they were written; the finish proves its re-read of the file against it, and a message's
// send proves the file against it again. The loop hands each frame's bytes over and goes on: it
// hears from the worker only while it waits for it (a backlog over its bound, the finish), so a
// frame costs no round trip to the worker; and a loop that waits hashes the backlog itself, so
// a busy machine that leaves the worker unscheduled holds it back for one piece at most. Lives
// on the loop; the worker shares only its state.
class UploadDigest {
public:
    UploadDigest();
    ~UploadDigest();
    UploadDigest(const UploadDigest&) = delete;
    UploadDigest& operator=(const UploadDigest&) = delete;

    // Queues the bytes of `bytes` from `offset` on, which follow those queued before; the string
    // is kept, not copied, until they are hashed. Not after `finish`.
    void add(std::string bytes, std::size_t offset = 0);
    // Bytes queued and not hashed yet.
    std::int64_t backlog() const;
    // Completes once at most `bytes` wait to be hashed, so that a slow worker holds the frames
    // back instead of keeping them all; hashes on the loop what no worker has taken, waiting
    // only for a piece a worker is hashing.
    QCoro::Task<void> drainTo(std::int64_t bytes);
    // Waits for everything queued and gives the SHA-256 of it in lower-case hex; once.
    QCoro::Task<std::string> finish();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tolvane::extensions::uploads
