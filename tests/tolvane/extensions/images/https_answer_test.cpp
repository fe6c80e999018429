/*
 * Feeds fixed HTTP answers to the answer reader, each once as a whole and once byte by byte, and
 * expects the same result both ways. The helper passes the pieces in until the reader is done,
 * reports the closing of the connection where the case has one, and only then takes the response.
 * It turns the response or the thrown error into one line of text, which the table compares. The
 * reader keeps its state between pieces, so each run gets a new one.
 */
#include "tolvane/extensions/images/https_answer.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvane::extensions::images;

namespace {

// How an answer read ended: "!" and the failure, or the status, the declared length and the body,
// or "over" for a body past the limit (what was kept of it is no answer).
std::string outcome(HttpsAnswerReader& reader, const QByteArray& bytes, qsizetype piece,
                    bool ends) {
    try {
        // Stops as soon as the reader is done, so bytes after a complete answer may stay unread.
        // The last piece is shortened to what is left.
        for (qsizetype at = 0; at < bytes.size() && !reader.done(); at += piece)
            reader.consume(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
        // The close completes a body with neither a length nor chunks, and it is an error when a
        // declared length is not reached, as with 5 bytes of 9.
        if (ends)
            reader.end({});
    } catch (const HttpsExchangeError& error) {
        return std::string("!") + error.what();
    }
    // Checked before taking the response, so an answer that never completes shows up as a plain
    // mismatch.
    if (!reader.done())
        return "unfinished";
    const HttpsResponse response = reader.take();
    return std::to_string(response.status) + " " +
           (response.declaredLength ? std::to_string(*response.declaredLength) : "-") + " " +
           (response.overLimit ? "over" : response.body.toStdString());
}

} // namespace

TEST(HttpsAnswerReader, ReadsTheHeadAndBodyAlikeInOnePieceOrByteByByte) {
    struct Case {
        const char* name;
        QByteArray answer;
        bool ends; // the server closes the connection after it
        std::string expected;
        // An answer to HEAD may declare a length of 5 although no body follows, so the reader must
        // be told about the request.
        bool head = false;
    };
    // The huge chunk size is two below 2 to the power of 63: it has to count as past the limit
    // from its size line alone, as only five bytes of it ever come.
    const Case cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         "200 5 hello"},
        {"bytes past the length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello", false,
         "200 2 he"},
        {"chunks with an extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
         false, "200 - hello"},
        {"a chunk past the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7ffffffffffffffe\r\nhello", false,
         "200 - over"},
        {"a body past the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefX", true, "200 - over"},
        {"to the connection's end", "HTTP/1.1 200 OK\r\n\r\nhello", true, "200 - hello"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false,
         "204 5 "},
        {"a HEAD answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, "200 5 ", true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true,
         "!connection closed early"},
        {"not HTTP/1", "HTTP/2 200\r\n\r\n", false, "!not an HTTP answer"},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
         "!not an HTTP answer"},
        {"a chunk size that is no number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "!malformed chunk"},
        {"a chunk not ended by a line break",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhelXY0\r\n\r\n", false,
         "!malformed chunk"},
        {"a chunk-size line without end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(1100, '0'), false,
         "!malformed chunk"},
    };
    for (const Case& c : cases) {
        for (const qsizetype piece : {c.answer.size(), qsizetype(1)}) {
            // The limit of 16 is one less than the 17 bytes of the case with a body past it.
            HttpsAnswerReader reader({.maxBody = 16, .headRequest = c.head, .wantsBody = {}});
            EXPECT_EQ(outcome(reader, c.answer, piece, c.ends), c.expected)
                << c.name << ", pieces of " << piece;
        }
    }
}
