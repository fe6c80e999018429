#pragma once

#include "platform/http_answer.h"
#include "tolvane/extensions/images/https_exchange.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

namespace tolvane::extensions::images {

// What the reader of an answer needs to know of its request.
struct HttpsAnswerRules {
    // The most body bytes kept; past them the answer ends with `overLimit`.
    qint64 maxBody = 0;
    // The answer to a HEAD request ends at its head.
    bool headRequest = false;
    // Asked once the head arrived: whether to read the body at all.
    std::function<bool(int status, std::optional<qint64> declaredLength)> wantsBody;
};

// Reads one HTTP/1.1 answer from the bytes of its connection as they arrive, without I/O, into
// one HttpsResponse: platform::HttpAnswerReader (a head of at most 64 KiB, then the body to its
// declared length, its last chunk or the connection's end, as httpsExchange describes) with the
// body kept whole. Throws HttpsExchangeError for an answer that is not HTTP/1.1, a head too
// large, a malformed chunk or an answer cut short.
class HttpsAnswerReader {
public:
    explicit HttpsAnswerReader(HttpsAnswerRules rules);

    // Takes the next bytes of the connection; gives whether the answer is complete. Bytes after
    // its end are dropped.
    bool consume(QByteArrayView bytes);
    // The connection ended after `rest`: completes an answer that ends with its connection, or
    // throws HttpsExchangeError "connection closed early".
    void end(QByteArrayView rest);

    bool done() const { return m_done; }
    // The answer once done.
    HttpsResponse take() { return std::move(m_response); }

private:
    void collect();

    platform::HttpAnswerReader m_reader;
    bool m_done = false;
    HttpsResponse m_response;
};

} // namespace tolvane::extensions::images
