#include "tolvane/extensions/images/https_answer.h"

#include "platform/http_head.h"

#include <algorithm>

namespace tolvane::extensions::images {

namespace {

constexpr qsizetype maxHeadBytes = 65'536;

} // namespace

HttpsAnswerReader::HttpsAnswerReader(HttpsAnswerRules rules)
    : m_rules(std::move(rules)) {}

bool HttpsAnswerReader::consume(QByteArrayView bytes) {
    if (m_done)
        return true;
    m_buffer += bytes;
    read();
    return m_done;
}

void HttpsAnswerReader::end(QByteArrayView rest) {
    if (m_done)
        return;
    m_buffer += rest;
    if (m_head && !m_head->chunked && !m_head->contentLength) {
        readPlain();
        m_done = true;
        return;
    }
    if (m_head)
        read();
    if (!m_done)
        throw HttpsExchangeError("connection closed early");
}

void HttpsAnswerReader::read() {
    if (!m_head) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > maxHeadBytes)
                throw HttpsExchangeError("answer head too large");
            return;
        }
        m_head = platform::parseHttpHead(m_buffer.left(end));
        m_buffer.remove(0, end + 4);
        if (!m_head)
            throw HttpsExchangeError("not an HTTP answer");
        m_response.status = m_head->status;
        m_response.declaredLength = m_head->chunked ? std::nullopt : m_head->contentLength;
        // These answers have no body whatever their head says: a server that keeps the
        // connection alive sends nothing more.
        if (m_head->status == 204 || m_head->status == 304 || m_rules.headRequest) {
            m_done = true;
            return;
        }
        if (m_rules.wantsBody && !m_rules.wantsBody(m_head->status, m_response.declaredLength)) {
            m_done = true;
            return;
        }
    }
    m_head->chunked ? readChunks() : readPlain();
}

void HttpsAnswerReader::readPlain() {
    if (!m_head->contentLength) {
        take(m_buffer);
        m_buffer.clear();
        return;
    }
    // Bytes past the declared length belong to no answer of ours.
    take(m_buffer.left(std::min<qint64>(m_buffer.size(), *m_head->contentLength - m_received)));
    m_buffer.clear();
    if (m_received >= *m_head->contentLength)
        m_done = true;
}

void HttpsAnswerReader::readChunks() {
    for (;;) {
        if (m_chunkLeft == 0) {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0)
                return;
            QByteArray size = m_buffer.left(lineEnd);
            if (const qsizetype extension = size.indexOf(';'); extension >= 0)
                size.truncate(extension);
            bool ok = false;
            const qint64 chunk = size.trimmed().toLongLong(&ok, 16);
            if (!ok || chunk < 0)
                throw HttpsExchangeError("malformed chunk");
            if (chunk == 0) {
                m_done = true;
                return;
            }
            // A chunk that cannot fit is refused before its size takes part in any sum.
            if (chunk > m_rules.maxBody - m_received) {
                m_response.overLimit = true;
                m_done = true;
                return;
            }
            m_buffer.remove(0, lineEnd + 2);
            // The chunk and its closing line break.
            m_chunkLeft = chunk + 2;
        }
        if (m_buffer.isEmpty())
            return;
        const qint64 taken = std::min<qint64>(m_chunkLeft, m_buffer.size());
        const qint64 data = std::max<qint64>(0, std::min(taken, m_chunkLeft - 2));
        take(m_buffer.left(data));
        if (m_done)
            return;
        m_buffer.remove(0, taken);
        m_chunkLeft -= taken;
        if (m_chunkLeft > 0)
            return;
    }
}

void HttpsAnswerReader::take(const QByteArray& data) {
    m_received += data.size();
    if (m_received > m_rules.maxBody) {
        m_response.overLimit = true;
        m_done = true;
        return;
    }
    m_response.body += data;
}

} // namespace tolvane::extensions::images
