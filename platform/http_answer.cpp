#include "platform/http_answer.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A chunk's size; none when it does not fit in 63 bits, which no body of ours can hold.
std::optional<qint64> chunkSize(QByteArray line) {
    if (const qsizetype extension = line.indexOf(';'); extension >= 0)
        line.truncate(extension);
    line = line.trimmed();
    // Signs, "0x" and blanks are no size, though a looser number reader takes them.
    if (line.isEmpty() ||
        !std::all_of(line.begin(), line.end(), [](char c) { return hexDigit(c) >= 0; }))
        throw HttpAnswerError("malformed chunk");
    qint64 size = 0;
    for (const char c : line) {
        if (size > (std::numeric_limits<qint64>::max() - hexDigit(c)) / 16)
            return std::nullopt;
        size = size * 16 + hexDigit(c);
    }
    return size;
}

} // namespace

HttpAnswerReader::HttpAnswerReader(HttpAnswerRules rules)
    : m_rules(std::move(rules)) {}

void HttpAnswerReader::consume(QByteArrayView bytes) {
    if (m_done)
        return;
    QByteArray afterHead;
    if (m_stage == Stage::head) {
        readHead(bytes);
        if (m_stage == Stage::head)
            return;
        // What came after the head is the body's beginning.
        afterHead = std::exchange(m_pending, {});
        bytes = afterHead;
    }
    while (!bytes.isEmpty() && !m_done) {
        switch (m_stage) {
        case Stage::plain:
            readPlain(bytes);
            break;
        case Stage::chunkSize:
            readChunkSize(bytes);
            break;
        case Stage::chunkData:
            readChunkData(bytes);
            break;
        case Stage::chunkEnd:
            readChunkEnd(bytes);
            break;
        case Stage::head:
        case Stage::finished:
            return;
        }
    }
}

void HttpAnswerReader::end() {
    if (m_done)
        return;
    // Without a length or chunks, the body ends with the connection.
    if (m_stage == Stage::plain && !m_head->contentLength) {
        finish();
        return;
    }
    throw HttpAnswerError("connection closed early");
}

qsizetype HttpAnswerReader::headRoom() const {
    if (m_head || m_done)
        return 0;
    // A head at its bound may still be followed by the first bytes of the blank line.
    return m_rules.maxHeadBytes + 4 - m_interimHeadBytes - m_pending.size();
}

QByteArray HttpAnswerReader::takeBody(qsizetype most) {
    if (most >= m_body.size())
        return std::exchange(m_body, {});
    QByteArray piece = m_body.left(most);
    m_body.remove(0, most);
    return piece;
}

void HttpAnswerReader::readHead(QByteArrayView& bytes) {
    // The blank line may straddle two pieces.
    qsizetype from = std::max<qsizetype>(0, m_pending.size() - 3);
    m_pending += bytes;
    bytes = {};
    while (!m_head) {
        const qsizetype end = m_pending.indexOf("\r\n\r\n", from);
        if (end < 0 ? headRoom() <= 0 : end > m_rules.maxHeadBytes - m_interimHeadBytes)
            throw HttpAnswerError("answer head too large");
        if (end < 0)
            return;
        std::optional<HttpHead> head = parseHttpHead(m_pending.left(end));
        m_pending.remove(0, end + 4);
        if (!head)
            throw HttpAnswerError("not an HTTP answer");
        // "100 Continue" or "103 Early Hints" may come before the final answer; they have no
        // body. A switch of protocols is no answer of ours and stays the final one.
        if (head->status >= 200 || head->status < 100 || head->status == 101)
            m_head = head;
        else
            m_interimHeadBytes += end + 4;
        from = 0;
    }
    // A chunked body's length is in its chunks, whatever Content-Length says.
    if (m_head->chunked)
        m_head->contentLength = std::nullopt;
    m_stage = m_head->chunked ? Stage::chunkSize : Stage::plain;
    // These answers have no body whatever their head says: a server that keeps the connection
    // alive sends nothing more.
    if (m_head->status == 204 || m_head->status == 304 || m_rules.headRequest ||
        (m_rules.wantsBody && !m_rules.wantsBody(*m_head))) {
        finish();
        return;
    }
    if (const std::optional<qint64> length = m_head->contentLength) {
        if (*length > m_rules.maxBody) {
            m_overLimit = true;
            finish();
        } else if (*length == 0) {
            finish();
        }
    }
}

void HttpAnswerReader::readPlain(QByteArrayView& bytes) {
    qsizetype take = bytes.size();
    if (m_head->contentLength)
        take = static_cast<qsizetype>(std::min<qint64>(take, *m_head->contentLength - m_received));
    keep(bytes.first(take));
    // Bytes past the declared length belong to no answer of ours.
    bytes = {};
    if (m_head->contentLength && m_received >= *m_head->contentLength)
        finish();
}

void HttpAnswerReader::readChunkSize(QByteArrayView& bytes) {
    const qsizetype newline = bytes.indexOf('\n');
    m_pending += newline < 0 ? bytes : bytes.first(newline + 1);
    bytes = newline < 0 ? QByteArrayView() : bytes.sliced(newline + 1);
    if (m_pending.size() > HttpAnswerRules::maxChunkLineBytes)
        throw HttpAnswerError("malformed chunk");
    if (newline < 0)
        return;
    if (!m_pending.endsWith("\r\n"))
        throw HttpAnswerError("malformed chunk");
    const std::optional<qint64> size = chunkSize(m_pending.chopped(2));
    m_pending.clear();
    if (size == 0) {
        // Trailers, if any, tell nothing we use.
        finish();
        return;
    }
    // A chunk that cannot fit is refused by its size, before that takes part in any sum.
    if (!size || *size > m_rules.maxBody - m_received) {
        m_overLimit = true;
        finish();
        return;
    }
    m_chunkLeft = *size;
    m_stage = Stage::chunkData;
}

void HttpAnswerReader::readChunkData(QByteArrayView& bytes) {
    const qsizetype take = static_cast<qsizetype>(std::min<qint64>(m_chunkLeft, bytes.size()));
    keep(bytes.first(take));
    bytes = bytes.sliced(take);
    m_chunkLeft -= take;
    if (m_chunkLeft == 0)
        m_stage = Stage::chunkEnd;
}

void HttpAnswerReader::readChunkEnd(QByteArrayView& bytes) {
    const qsizetype take = std::min<qsizetype>(2 - m_pending.size(), bytes.size());
    m_pending += bytes.first(take);
    bytes = bytes.sliced(take);
    if (m_pending.size() < 2)
        return;
    if (m_pending != "\r\n")
        throw HttpAnswerError("malformed chunk");
    m_pending.clear();
    m_stage = Stage::chunkSize;
}

void HttpAnswerReader::keep(QByteArrayView data) {
    const qint64 room = m_rules.maxBody - m_received;
    const bool over = data.size() > room;
    if (over)
        data = data.first(static_cast<qsizetype>(room));
    m_received += data.size();
    m_body += data;
    if (over) {
        m_overLimit = true;
        finish();
    }
}

void HttpAnswerReader::finish() {
    m_done = true;
    m_stage = Stage::finished;
    m_pending.clear();
}

} // namespace platform
