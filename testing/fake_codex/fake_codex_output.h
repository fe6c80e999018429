#pragma once

#include <QByteArray>
#include <QObject>

#include <boost/json.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace fake_codex {

struct OutputShaping {
    bool crlf = false;
    bool emptyLines = false;
    int splitBytes = 0;
    int splitPauseMs = 5;
};

// What one moment of a scenario emits, in order. Consecutive standard-output bytes are kept
// together so that they reach the pipe in one write.
class Batch {
public:
    enum class Kind { Stdout, Stderr, CloseStdout, Exit };
    struct Item {
        Kind kind;
        QByteArray bytes;
        int exitCode = 0;
    };

    void stdoutBytes(const QByteArray& bytes);
    void stderrBytes(const QByteArray& bytes);
    void closeStdout();
    void exit(int code);
    bool ended() const { return m_ended; }
    bool empty() const { return m_items.empty(); }
    std::vector<Item> take() { return std::move(m_items); }

private:
    std::vector<Item> m_items;
    bool m_ended = false;
};

// Writes batches to the standard streams in the order they were sent, with blocking writes, and
// cuts standard output into timed pieces when the shaping asks for it.
class Output : public QObject {
public:
    explicit Output(OutputShaping shaping);

    // One JSON message, framed as the shaping says, or by `framing` when one is set.
    QByteArray frame(const boost::json::value& message) const;
    void setFraming(std::function<QByteArray(const QByteArray&)> framing) {
        m_framing = std::move(framing);
    }

    // Queues the batch after everything sent before; writes at once unless a split is pausing.
    void send(Batch batch);

private:
    void drain();

    OutputShaping m_shaping;
    std::function<QByteArray(const QByteArray&)> m_framing;
    std::deque<Batch::Item> m_queue;
    bool m_paused = false;
    bool m_stdoutClosed = false;
};

// Blocking write of everything; a broken pipe ends the process as the real program does.
void writeAll(int fd, const char* data, qsizetype size);

} // namespace fake_codex
