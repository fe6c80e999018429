/*
 * Adapts platform::HttpAnswerReader to a single HttpsResponse: consume and end feed it bytes and
 * turn its errors into HttpsExchangeError, then collect copies over what it has learned so far.
 */
#include "tolvane/extensions/images/https_answer.h"

namespace tolvane::extensions::images {

namespace {

platform::HttpAnswerRules readerRules(HttpsAnswerRules rules) {
    return {.maxHeadBytes = platform::HttpAnswerRules::defaultMaxHeadBytes,
            .maxBody = rules.maxBody,
            .headRequest = rules.headRequest,
            .wantsBody = [wants = std::move(rules.wantsBody)](const platform::HttpHead& head) {
                // Without a callback the body is read.
                return !wants || wants(head.status, head.contentLength);
            }};
}

} // namespace

HttpsAnswerReader::HttpsAnswerReader(HttpsAnswerRules rules)
    : m_reader(readerRules(std::move(rules))) {}

bool HttpsAnswerReader::consume(QByteArrayView bytes) {
    // Bytes that come after completion must not reach the response, which take may already have
    // moved out.
    if (m_done)
        return true;
    try {
        m_reader.consume(bytes);
    } catch (const platform::HttpAnswerError& error) {
        throw HttpsExchangeError(error.what());
    }
    collect();
    return m_done;
}

void HttpsAnswerReader::end(QByteArrayView rest) {
    if (m_done)
        return;
    try {
        m_reader.consume(rest);
        m_reader.end();
    } catch (const platform::HttpAnswerError& error) {
        throw HttpsExchangeError(error.what());
    }
    collect();
}

// Runs after every feed. takeBody hands over the newly read part, so the body is appended to,
// while status, length and flags are simply overwritten.
void HttpsAnswerReader::collect() {
    if (const std::optional<platform::HttpHead>& head = m_reader.head()) {
        m_response.status = head->status;
        m_response.declaredLength = head->contentLength;
    }
    m_response.body += m_reader.takeBody();
    m_response.overLimit = m_reader.overLimit();
    m_done = m_reader.done();
}

} // namespace tolvane::extensions::images
