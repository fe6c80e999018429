#pragma once

#include <QByteArray>
#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::extensions::uploads {

// The digests of an upload's bytes, worked out on a worker while the bytes stream in, in the
// order they were written: the SHA-256 of the whole, which a message's send proves the file
// against, and a BLAKE2b of each block of `blockBytes`, against which the finish proves its
// re-read of the file on several workers at once (one SHA-256 over a whole file would hold the
// finish for longer than the transfer itself). Lives on the loop; the workers share only its
// state.
class UploadDigest {
public:
    static constexpr std::int64_t blockBytes = 1 << 20;

    UploadDigest();
    ~UploadDigest();
    UploadDigest(const UploadDigest&) = delete;
    UploadDigest& operator=(const UploadDigest&) = delete;

    // Queues the bytes that follow those queued before. Not after `finish`.
    void add(std::string bytes);
    // Bytes queued and not hashed yet.
    std::int64_t backlog() const;
    // Completes once at most `bytes` wait to be hashed, so that a slow worker holds the frames
    // back instead of keeping them all.
    QCoro::Task<void> drainTo(std::int64_t bytes);
    // Waits for everything queued and gives the SHA-256 of it in lower-case hex; once.
    QCoro::Task<std::string> finish();
    // Whether `bytes` are exactly what was queued; after `finish`.
    QCoro::Task<bool> matches(QByteArray bytes) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tolvane::extensions::uploads
