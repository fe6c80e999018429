/*
 * Runs a table of HTTP/1 heads, given without their closing blank line, through parseHttpHead and
 * compares the status, the declared length and whether the body is chunked. Header names and
 * "Chunked" match in any case, and lines that are no header are passed over, but a bad status or
 * length voids the whole head.
 */
#include "platform/http_head.h"

#include <gtest/gtest.h>

namespace {

// An empty status means that parseHttpHead must return nothing at all; the two fields after it
// then go unchecked.
struct HeadCase {
    const char* head;
    std::optional<int> status;
    std::optional<qint64> contentLength;
    bool chunked;
};

TEST(HttpHead, ReadsTheStatusAndHowTheBodyIsDelimited) {
    const HeadCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12", 200, 12, false},
        {"HTTP/1.0 404", 404, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\ncontent-length :  7 \r\nX-Other: a:b", 200, 7, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked", 200, std::nullopt, true},
        {"HTTP/1.1 204 No Content\r\nnot a header\r\n: empty name", 204, std::nullopt, false},
        // What no server sends as a status or a length is no answer.
        {"HTTP/1.1 +20 OK", std::nullopt, std::nullopt, false},
        {"HTTP/1.1 -12 OK", std::nullopt, std::nullopt, false},
        {"HTTP/1.1 2000 OK", std::nullopt, std::nullopt, false},
        {"HTTP/1.1 20", std::nullopt, std::nullopt, false},
        {"HTTP/2 200", std::nullopt, std::nullopt, false},
        {"ICY 200 OK", std::nullopt, std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1", std::nullopt, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x", std::nullopt, std::nullopt, false},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.head);
        const std::optional<platform::HttpHead> head = platform::parseHttpHead(c.head);
        // Must be an ASSERT: if only one side had a value, the lines below would dereference an
        // empty optional.
        ASSERT_EQ(head.has_value(), c.status.has_value());
        if (!head)
            continue;
        EXPECT_EQ(head->status, *c.status);
        EXPECT_EQ(head->contentLength, c.contentLength);
        EXPECT_EQ(head->chunked, c.chunked);
    }
}

} // namespace
