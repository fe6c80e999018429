#pragma once

#include "platform/http_head.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

namespace platform {

// An answer that is not HTTP/1.x, whose head is too large, whose chunks are malformed or that
// the connection cut short.
class HttpAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpAnswerRules {
    static constexpr qsizetype defaultMaxHeadBytes = 65'536;
    // A chunk-size line is a few hexadecimal digits and perhaps an extension.
    static constexpr qsizetype maxChunkLineBytes = 1024;

    qsizetype maxHeadBytes = defaultMaxHeadBytes;
    // The most body bytes read; past them, or at a chunk that cannot fit below them, the answer
    // ends with `overLimit`.
    qint64 maxBody = std::numeric_limits<qint64>::max();
    // The answer to a HEAD request ends at its head.
    bool headRequest = false;
    // Asked once the head arrived: whether to read the body at all.
    std::function<bool(const HttpHead& head)> wantsBody = {};
};

// Reads one HTTP/1.1 answer from the bytes of its connection as they arrive, without I/O: the
// status line and headers, then the body to its declared length, its last chunk or the
// connection's end. Interim 1xx answers before it are passed over, their heads counted towards
// the bound. 204, 304 and the answer to a HEAD request end at their head. The body is
// handed on as it arrives, never more of it than the bytes given; what is held besides is at
// most an unfinished head (up to `maxHeadBytes` and the blank line's first bytes, and the last
// bytes given) or chunk-size line.
// Bytes after the answer's end are dropped. Throws HttpAnswerError, after which the reader is
// of no further use.
class HttpAnswerReader {
public:
    explicit HttpAnswerReader(HttpAnswerRules rules);

    // Takes the next bytes of the connection.
    void consume(QByteArrayView bytes);
    // The connection ended: completes an answer that ends with its connection, or throws
    // "connection closed early".
    void end();

    // Once read; a chunked answer's head has no content length, whatever it said.
    const std::optional<HttpHead>& head() const { return m_head; }
    // The answer has ended (its body may still wait to be taken).
    bool done() const { return m_done; }
    // The body went past `maxBody`: what was taken of it is not the whole body.
    bool overLimit() const { return m_overLimit; }
    // Body bytes read and not yet taken.
    qsizetype bodyHeld() const { return m_body.size(); }
    // Bytes held that are not body: an unfinished head or chunk-size line.
    qsizetype pendingBytes() const { return m_pending.size(); }
    // Until the head is read: how many more bytes of it are taken before it is refused as too
    // large (the last of them shows it is); none afterwards.
    qsizetype headRoom() const;
    // Up to `most` of the body bytes held, oldest first.
    QByteArray takeBody(qsizetype most = std::numeric_limits<qsizetype>::max());

private:
    enum class Stage { head, plain, chunkSize, chunkData, chunkEnd, finished };

    void readHead(QByteArrayView& bytes);
    void readPlain(QByteArrayView& bytes);
    void readChunkSize(QByteArrayView& bytes);
    void readChunkData(QByteArrayView& bytes);
    void readChunkEnd(QByteArrayView& bytes);
    void keep(QByteArrayView data);
    void finish();

    HttpAnswerRules m_rules;
    Stage m_stage = Stage::head;
    std::optional<HttpHead> m_head;
    QByteArray m_pending;
    QByteArray m_body;
    // The interim answers' heads count towards the bound of the final one's.
    qsizetype m_interimHeadBytes = 0;
    qint64 m_received = 0;
    qint64 m_chunkLeft = 0;
    bool m_done = false;
    bool m_overLimit = false;
};

} // namespace platform
