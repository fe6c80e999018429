/*
 * Turns queued output into blocking writes on descriptors 1 and 2. A `Batch` gathers items,
 * `Output::send` moves them to the end of `m_queue`, and `drain` works from the front until the
 * queue is empty, a split starts a pause or an exit item ends the process. `m_paused` ties the two
 * together: while it is set, `send` only queues, and the timer that clears it resumes draining.
 * Split output therefore needs a running event loop.
 */
#include "testing/fake_codex/fake_codex_output.h"

#include <QTimer>

#include <cerrno>
#include <unistd.h>

namespace fake_codex {

void writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        // Failures other than an interruption end the process, with 0 for a broken pipe and 96 for
        // the rest, so callers have no error to handle.
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // The reader went away: nothing more can be said to it.
            ::_exit(errno == EPIPE ? 0 : 96);
        }
        data += written;
        size -= written;
    }
}

void Batch::stdoutBytes(const QByteArray& bytes) {
    if (m_ended || bytes.isEmpty())
        return;
    // Only the last item is extended, so standard error or a close between two pieces of output
    // keeps its place.
    if (!m_items.empty() && m_items.back().kind == Kind::Stdout)
        m_items.back().bytes += bytes;
    else
        m_items.push_back({Kind::Stdout, bytes});
}

void Batch::stderrBytes(const QByteArray& bytes) {
    if (!m_ended)
        m_items.push_back({Kind::Stderr, bytes});
}

void Batch::closeStdout() {
    if (!m_ended)
        m_items.push_back({Kind::CloseStdout, {}});
}

void Batch::exit(int code) {
    if (m_ended)
        return;
    m_items.push_back({Kind::Exit, {}, code});
    // From here on the batch drops whatever is added, since nothing can follow an exit.
    m_ended = true;
}

Output::Output(OutputShaping shaping)
    : m_shaping(shaping) {}

QByteArray Output::frame(const boost::json::value& message) const {
    const std::string text = boost::json::serialize(message);
    QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    // A set framing replaces the line endings altogether, so `crlf` and `emptyLines` count only
    // without one.
    if (m_framing)
        return m_framing(bytes);
    bytes += m_shaping.crlf ? "\r\n" : "\n";
    if (m_shaping.emptyLines)
        bytes += m_shaping.crlf ? "\r\n" : "\n";
    return bytes;
}

void Output::send(Batch batch) {
    for (auto& item : batch.take())
        m_queue.push_back(std::move(item));
    if (!m_paused)
        drain();
}

void Output::drain() {
    while (!m_queue.empty()) {
        Batch::Item& item = m_queue.front();
        switch (item.kind) {
        case Batch::Kind::Stdout: {
            if (m_stdoutClosed)
                break;
            const int piece = m_shaping.splitBytes;
            // With `splitBytes` 4, ten bytes go out as 4, 4 and 2, with a pause after the first
            // two pieces. The shortened item stays at the front, so later items, even standard
            // error or an exit, wait for its remainder.
            if (piece > 0 && item.bytes.size() > piece) {
                writeAll(1, item.bytes.constData(), piece);
                item.bytes.remove(0, piece);
                m_paused = true;
                QTimer::singleShot(m_shaping.splitPauseMs, this, [this] {
                    m_paused = false;
                    drain();
                });
                return;
            }
            writeAll(1, item.bytes.constData(), item.bytes.size());
            break;
        }
        case Batch::Kind::Stderr:
            writeAll(2, item.bytes.constData(), item.bytes.size());
            break;
        case Batch::Kind::CloseStdout:
            // Closing twice could hit an unrelated file that had since been given descriptor 1.
            if (!m_stdoutClosed)
                ::close(1);
            m_stdoutClosed = true;
            break;
        case Batch::Kind::Exit:
            ::_exit(item.exitCode);
        }
        m_queue.pop_front();
    }
}

} // namespace fake_codex
