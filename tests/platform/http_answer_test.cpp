/*
 * Feeds HTTP answers to an HttpAnswerReader and checks what comes out, whatever the size of the
 * pieces. Most tests go through outcome, which loops over consume and takeBody, signals the end of
 * the connection where asked, and folds the result or the thrown error into one string to compare.
 * The last two tests and part of the one on head size call the reader directly, to see what it
 * holds between two calls. A reader keeps the state of one answer, so a test makes a new one
 * unless it means to go on with the same bytes.
 */
#include "platform/http_answer.h"

#include <gtest/gtest.h>

#include <string>

using platform::HttpAnswerError;
using platform::HttpAnswerReader;
using platform::HttpAnswerRules;

namespace {

// How an answer read in pieces of `piece` bytes ended: "!" and the failure, "unfinished", or the
// status, the content length ("-" for none) and the body taken piece by piece, or "over" and
// what was taken before the body went past its limit.
std::string outcome(HttpAnswerReader& reader, const QByteArray& bytes, qsizetype piece, bool ends) {
    // The body is gathered here across calls, since takeBody hands over what has arrived and
    // removes it from the reader. If an error is thrown, what was gathered is dropped and only the
    // failure is returned.
    QByteArray body;
    try {
        // Stops as soon as the reader is done, so bytes behind the answer are not fed in once a
        // piece has finished it. With pieces of one byte, "hello" under a length of 2 is read no
        // further than "he".
        for (qsizetype at = 0; at < bytes.size() && !reader.done(); at += piece) {
            // The last piece may be shorter than the others; without the min, sliced would reach
            // past the end of the bytes.
            reader.consume(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
            body += reader.takeBody();
        }
        // The close of the connection ends a body that has neither a length nor chunks, but is a
        // failure while declared bytes are still owed: "hello" under a length of 9 throws here. A
        // reader that is already done takes the call without complaint.
        if (ends)
            reader.end();
    } catch (const HttpAnswerError& error) {
        return std::string("!") + error.what();
    }
    body += reader.takeBody();
    // Has to come before the head is read: an unfinished answer may have no head yet, and the
    // lines below dereference it.
    if (!reader.done())
        return "unfinished";
    const auto& head = reader.head();
    return std::to_string(head->status) + " " +
           (head->contentLength ? std::to_string(*head->contentLength) : "-") + " " +
           (reader.overLimit() ? "over:" : "") + body.toStdString();
}

QByteArray chunkedHead() {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
}

} // namespace

TEST(HttpAnswerReader, ReadsTheHeadAndBodyAlikeInOnePieceOrByteByByte) {
    struct Case {
        const char* name;
        QByteArray answer;
        bool ends; // the server closes the connection after it
        std::string expected;
        qint64 maxBody = 16;
    };
    const QByteArray chunked = chunkedHead();
    // With the limit of 16, a declared length of 17 is over at once and yields no body. In chunks,
    // "hello" is taken first; the next size, c, is 12, and 5 + 12 = 17 passes the limit, so none
    // of that chunk is taken. A body without a length is cut after its 16th byte. A chunk size too
    // large for qint64 counts as over the limit even when the limit is the largest qint64.
    const Case cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         "200 5 hello"},
        {"bytes past the length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello", false,
         "200 2 he"},
        {"a length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nhello", false,
         "200 17 over:"},
        {"to the connection's end", "HTTP/1.1 200 OK\r\n\r\nhello", true, "200 - hello"},
        {"a body to the end past the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefX", true,
         "200 - over:0123456789abcdef"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true,
         "!connection closed early"},
        {"chunks with an extension and trailers",
         chunked + "3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: 1\r\n\r\n", false, "200 - hello"},
        {"chunks say the length, not Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         false, "200 - hello"},
        {"a chunk past the limit", chunked + "5\r\nhello\r\nc\r\n0123456789ab\r\n0\r\n\r\n", false,
         "200 - over:hello"},
        // The largest size there is fits no sum with the line break after it.
        {"the largest chunk, unbounded", chunked + "7fffffffffffffff\r\nhello", true,
         "!connection closed early", std::numeric_limits<qint64>::max()},
        {"the largest chunk, bounded", chunked + "7fffffffffffffff\r\nhello", false, "200 - over:"},
        {"a chunk size past 63 bits", chunked + "10000000000000000\r\nhello", false,
         "200 - over:", std::numeric_limits<qint64>::max()},
        {"a chunk cut short", chunked + "5\r\nhel", true, "!connection closed early"},
        {"a chunk not ended by a line break", chunked + "3\r\nhelXY2\r\nlo\r\n0\r\n\r\n", false,
         "!malformed chunk"},
        {"a bare line feed after a chunk size", chunked + "3\nhel\r\n0\r\n\r\n", false,
         "!malformed chunk"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false,
         "204 5 "},
        {"not HTTP/1", "HTTP/2 200\r\n\r\n", false, "!not an HTTP answer"},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
         "!not an HTTP answer"},
        {"no head before the end", "HTTP/1.1 200 OK\r\nContent-Le", true,
         "!connection closed early"},
        {"100 Continue before the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         "200 5 hello"},
        {"Early Hints with headers, then chunks",
         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + chunked +
             "5\r\nhello\r\n0\r\n\r\n",
         false, "200 - hello"},
        {"several interim answers, then a failure",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
         false, "404 2 no"},
        {"an interim answer and no final one", "HTTP/1.1 100 Continue\r\n\r\n", true,
         "!connection closed early"},
        {"a switch of protocols is the answer", "HTTP/1.1 101 Switching Protocols\r\n\r\nxy", true,
         "101 - xy"},
        {"an interim answer that is no HTTP answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/2 200\r\n\r\n", false, "!not an HTTP answer"},
    };
    for (const Case& c : cases) {
        // Each answer is read whole and then byte by byte, so every line break, size line and head
        // is also cut at each possible place. Both ways must give the same text.
        for (const qsizetype piece : {c.answer.size(), qsizetype(1)}) {
            HttpAnswerReader reader({.maxBody = c.maxBody});
            EXPECT_EQ(outcome(reader, c.answer, piece, c.ends), c.expected)
                << c.name << ", pieces of " << piece;
        }
    }
}

TEST(HttpAnswerReader, RefusesChunkSizesThatAreNoHexadecimalNumber) {
    for (const char* size : {"zz", "+5", "-1", "0x5", " ", "5 5", ";ext"}) {
        HttpAnswerReader reader({});
        // The size line is the only thing wrong in these answers; what follows it is well formed.
        // A sign, a 0x prefix, an inner space or an extension without a size must not pass as a
        // number.
        EXPECT_EQ(outcome(reader, chunkedHead() + size + "\r\nhello\r\n0\r\n\r\n", 4096, false),
                  "!malformed chunk")
            << size;
    }
    // A line that never ends is refused once it is longer than any size line.
    HttpAnswerReader endless({});
    const QByteArray line(HttpAnswerRules::maxChunkLineBytes, '0');
    // Exactly maxChunkLineBytes digits without a line break are still waited on. The same reader
    // then gets one more digit, which takes the line past its bound, so the two calls must stay in
    // this order.
    EXPECT_EQ(outcome(endless, chunkedHead() + line, 4096, false), "unfinished");
    EXPECT_EQ(outcome(endless, "0", 1, false), "!malformed chunk");
}

TEST(HttpAnswerReader, HoldsTheHeadToItsBound) {
    // Builds a head of exactly size bytes, without the blank line that ends it. The fixed text
    // takes 24 bytes, so size must be at least that; headOf(200) adds 176 letters.
    const auto headOf = [](qsizetype size) {
        QByteArray head = "HTTP/1.1 200 OK\r\nX-Pad: ";
        return head + QByteArray(size - head.size(), 'p');
    };
    // The bound leaves out the four bytes that end the final head: 200 bytes plus "\r\n\r\n" pass,
    // 201 do not.
    const HttpAnswerRules rules{.maxHeadBytes = 200};
    HttpAnswerReader atTheBound(rules);
    EXPECT_EQ(outcome(atTheBound, headOf(200) + "\r\n\r\nhi", 1, true), "200 - hi");
    HttpAnswerReader pastTheBound(rules);
    EXPECT_EQ(outcome(pastTheBound, headOf(201) + "\r\n\r\nhi", 7, true), "!answer head too large");
    // Interim answers count towards the bound with their blank lines.
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // The interim answer is 25 bytes with its blank line, which leaves 175 for the final head
    // before the bound of 200 is reached.
    HttpAnswerReader interimAtTheBound(rules);
    EXPECT_EQ(
        outcome(interimAtTheBound, interim + headOf(200 - interim.size()) + "\r\n\r\nhi", 1, true),
        "200 - hi");
    HttpAnswerReader interimPastTheBound(rules);
    EXPECT_EQ(outcome(interimPastTheBound, interim + headOf(201 - interim.size()) + "\r\n\r\nhi", 7,
                      true),
              "!answer head too large");
    // Without its end, a head is refused once it could no longer end within the bound.
    HttpAnswerReader endless(rules);
    // 200 bytes and three of the four ending bytes make 203 pending, so headRoom is 200 + 4 - 203
    // = 1. Only "\n" could still end the head in time; "p" uses up the room and throws.
    endless.consume(headOf(200) + "\r\n\r");
    EXPECT_EQ(endless.pendingBytes(), 203);
    EXPECT_EQ(endless.headRoom(), 1);
    EXPECT_THROW(endless.consume("p"), HttpAnswerError);
}

TEST(HttpAnswerReader, HandsTheBodyOnAsItArrivesAndHoldsNoMoreThanItWasGiven) {
    HttpAnswerReader reader({.maxBody = 1000});
    // The size a is hexadecimal for 10, and the note after the semicolon is skipped. Three of the
    // ten bytes are here, and they can be taken before the chunk is complete.
    reader.consume(chunkedHead() + "a;note=1\r\nabc");
    ASSERT_TRUE(reader.head());
    EXPECT_EQ(reader.takeBody(2), "ab");
    EXPECT_EQ(reader.takeBody(), "c");
    // The other seven bytes complete the chunk. Its line break is consumed with them, so nothing
    // is pending.
    reader.consume("defghij\r\n");
    EXPECT_EQ(reader.bodyHeld(), 7);
    EXPECT_EQ(reader.pendingBytes(), 0);
    // A size line cut in the middle waits as two pending bytes and leaves the body held untouched.
    reader.consume("4\r");
    EXPECT_EQ(reader.bodyHeld(), 7);
    EXPECT_EQ(reader.pendingBytes(), 2);
    // The rest of the size line, its chunk and the last chunk arrive together. Text behind the end
    // does not reach the body, which is 7 + 4 = 11 bytes.
    reader.consume("\nwxyz\r\n0\r\n\r\nafter the end");
    EXPECT_TRUE(reader.done());
    EXPECT_FALSE(reader.overLimit());
    EXPECT_EQ(reader.takeBody(), "defghijwxyz");
    EXPECT_EQ(reader.bodyHeld(), 0);
}

TEST(HttpAnswerReader, AsksOnceTheHeadArrivedWhetherTheBodyIsWanted) {
    int asked = 0;
    // The callback sees the head and returns false for 302, which finishes the answer although
    // five bytes were declared and three have come; those three are not kept.
    HttpAnswerReader refused({.wantsBody = [&](const platform::HttpHead& head) {
        ++asked;
        return head.status == 200;
    }});
    refused.consume("HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nhel");
    EXPECT_TRUE(refused.done());
    EXPECT_EQ(refused.bodyHeld(), 0);
    EXPECT_EQ(asked, 1);
    // An answer to a HEAD request declares the length of a body that is not sent. The reader must
    // be done after the head, or it would wait for five bytes that never come, and still report
    // the length.
    HttpAnswerReader headOnly({.headRequest = true});
    headOnly.consume("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(headOnly.done());
    EXPECT_EQ(headOnly.head()->contentLength, 5);
}
