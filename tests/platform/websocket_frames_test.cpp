/*
 * Checks the opening handshake and the frame format of a WebSocket client. The handshake tests
 * compare an accept value with the standard's sample and pass whole answer blocks to
 * upgradeAccepted. Most frame tests make a round trip: maskedFrame builds a frame from a payload,
 * readFrameHeader reads its header back, and unmasked undoes the mask with the key that the frame
 * itself carries, so no test has to know the key beforehand. Length forms and reserved bits that a
 * round trip does not produce are given as hex.
 */
#include "platform/websocket_frames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace ws = platform::websocket;

// The key and accept value of RFC 6455's own example.
constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The mask key is the last four bytes of the header, and header.size counts them, so this works
// only for a header read as masked. The key repeats every four bytes: payload byte 5 goes with key
// byte 5 & 3 = 1.
QByteArray unmasked(const QByteArray& frame, const ws::FrameHeader& header) {
    const QByteArray key = frame.mid(header.size - 4, 4);
    QByteArray payload = frame.mid(header.size);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(payload[i] ^ key[i & 3]);
    return payload;
}

TEST(WebSocketFrames, AcceptValueAndFreshKeys) {
    EXPECT_EQ(ws::acceptFor(sampleKey), sampleAccept);
    const ws::ClientKey first = ws::makeClientKey();
    const ws::ClientKey second = ws::makeClientKey();
    // Sixteen random bytes make 24 characters in Base64, padding included.
    EXPECT_EQ(first.key.size(), 24u);
    EXPECT_NE(first.key, second.key);
    EXPECT_EQ(first.expectedAccept, ws::acceptFor(first.key));
}

TEST(WebSocketFrames, UpgradeAnswersAreJudgedHeaderByHeader) {
    const std::string accept(sampleAccept);
    auto answer = [&](const std::string& status, const std::string& headers) {
        return QByteArray::fromStdString(status + "\r\n" + headers + "\r\n");
    };
    // Passes only if the tokens are matched without regard to case and Connection is read as a
    // list, since Upgrade stands second there.
    const std::string good = "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             accept + "\r\n";
    struct Case {
        const char* name;
        QByteArray block;
        bool accepted;
    };
    // The status must match as a whole: 1010 begins with 101 and is still refused. In "wrong
    // accept" the right value comes first and a second header, its name in lower case, spoils it,
    // so a reader that stopped at the first match would fail. The accept value is compared with
    // case, as Base64 tells "a" from "A".
    const Case cases[] = {
        {"good", answer("HTTP/1.1 101 Switching Protocols", good), true},
        {"HTTP/1.0 alone", answer("HTTP/1.0 101", good), true},
        {"status 200", answer("HTTP/1.1 200 OK", good), false},
        {"status 1010", answer("HTTP/1.1 1010 x", good), false},
        {"HTTP/2", answer("HTTP/2 101", good), false},
        {"no upgrade token",
         answer("HTTP/1.1 101 x", "Upgrade: websocket\r\nConnection: keep-alive\r\n"
                                  "Sec-WebSocket-Accept: " +
                                      accept + "\r\n"),
         false},
        {"wrong accept", answer("HTTP/1.1 101 x", good + "sec-websocket-accept: x\r\n"), false},
        {"accept in another case",
         answer("HTTP/1.1 101 x", "Upgrade: websocket\r\nConnection: upgrade\r\n"
                                  "Sec-WebSocket-Accept: " +
                                      QByteArray::fromStdString(accept).toLower().toStdString() +
                                      "\r\n"),
         false},
        {"not ASCII", answer("HTTP/1.1 101 \xc3\xa9", good), false},
        {"with its empty line", answer("HTTP/1.1 101 x", good) + "\r\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ws::upgradeAccepted(c.block, sampleAccept), c.accepted) << c.name;
}

TEST(WebSocketFrames, MaskedFramesTakeTheShortestLengthFormAndReadBack) {
    // Two bytes and the four of the mask key make 6, enough for up to 125 bytes of payload. From
    // 126 on, two more bytes hold the length, 8 in all; from 65,536 on, eight more do, 14 in all.
    const std::pair<qsizetype, int> sizes[] = {
        {0, 6}, {125, 6}, {126, 8}, {65'535, 8}, {65'536, 14}};
    for (const auto& [bytes, headerSize] : sizes) {
        const QByteArray payload(bytes, 'p');
        const QByteArray frame = ws::maskedFrame(ws::pong, payload);
        const std::optional<ws::FrameHeader> header = ws::readFrameHeader(frame);
        ASSERT_TRUE(header) << bytes;
        EXPECT_TRUE(header->final);
        EXPECT_TRUE(header->masked);
        EXPECT_TRUE(header->shortestLength);
        EXPECT_FALSE(header->reservedBits);
        EXPECT_EQ(header->opcode, ws::pong);
        EXPECT_EQ(header->length, std::uint64_t(bytes));
        EXPECT_EQ(header->size, headerSize);
        EXPECT_EQ(unmasked(frame, *header), payload);
        // A header cut short is not read at all.
        EXPECT_FALSE(ws::readFrameHeader(QByteArrayView(frame).first(headerSize - 5)));
    }
}

// The mask is applied in words: every byte of every length, the tail's too, unmasks to the
// payload under the frame's own key.
TEST(WebSocketFrames, MaskedPayloadsOfEveryTailLengthReadBack) {
    // Divided by the key's four bytes, these lengths leave each remainder from 0 to 3.
    for (qsizetype bytes : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 1000, 1001, 1003, 1007}) {
        QByteArray payload(bytes, Qt::Uninitialized);
        // 37 is odd, so 256 bytes in a row all differ and a misplaced byte shows, which one
        // repeated letter would hide.
        for (qsizetype i = 0; i < bytes; ++i)
            payload[i] = char(i * 37 + 11);
        const QByteArray frame = ws::maskedFrame(ws::binary, payload);
        const std::optional<ws::FrameHeader> header = ws::readFrameHeader(frame);
        ASSERT_TRUE(header) << bytes;
        ASSERT_EQ(frame.size(), header->size + bytes);
        EXPECT_EQ(unmasked(frame, *header), payload) << bytes;
    }
}

// A payload handed over is framed where it lies: the same frame as one built from a view, for
// every length form, with or without room before it; a payload that someone else shares stays
// as it was for them.
TEST(WebSocketFrames, PayloadsFramedInPlaceReadBackAndLeaveSharedBytesAlone) {
    for (qsizetype bytes : {0, 1, 125, 126, 1000, 65'535, 65'536, 70'001}) {
        QByteArray expected(bytes, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes; ++i)
            expected[i] = char(i * 13 + 5);
        QByteArray roomy = ws::framePayload(bytes);
        ASSERT_EQ(roomy.size(), bytes);
        std::copy(expected.begin(), expected.end(), roomy.begin());
        QByteArray tight = expected;
        // The copy shares its bytes with `expected` until it detaches; from here on `tight` is the
        // sole owner of its own.
        tight.detach();
        QByteArray shared = expected;
        for (QByteArray* payload : {&roomy, &tight, &shared}) {
            const QByteArray frame = ws::maskedFrame(ws::binary, std::move(*payload));
            const std::optional<ws::FrameHeader> header = ws::readFrameHeader(frame);
            ASSERT_TRUE(header) << bytes;
            EXPECT_TRUE(header->masked);
            EXPECT_TRUE(header->shortestLength);
            EXPECT_EQ(header->opcode, ws::binary);
            EXPECT_EQ(header->length, std::uint64_t(bytes));
            ASSERT_EQ(frame.size(), header->size + bytes);
            EXPECT_EQ(unmasked(frame, *header), expected) << bytes;
        }
        // `shared` was moved from while `expected` still held the same bytes.
        for (qsizetype i = 0; i < bytes; ++i)
            ASSERT_EQ(expected[i], char(i * 13 + 5)) << bytes << ' ' << i;
    }
}

TEST(WebSocketFrames, LongerLengthFormsThanNeededAreMarked) {
    const QByteArray sixteen = QByteArray::fromHex("817e007d");               // 125
    const QByteArray sixtyFour = QByteArray::fromHex("817f000000000000ffff"); // 65,535
    // The length's top bit must be zero, so this one is marked although its value is far above
    // 65,535.
    const QByteArray topBit = QByteArray::fromHex("817f8000000000010000");
    for (const QByteArray& frame : {sixteen, sixtyFour, topBit}) {
        const auto header = ws::readFrameHeader(frame);
        ASSERT_TRUE(header);
        EXPECT_FALSE(header->shortestLength) << frame.toHex().toStdString();
    }
    // c1 is 1100 0001 in binary: the final bit, one reserved bit and opcode 1.
    const auto reserved = ws::readFrameHeader(QByteArray::fromHex("c100"));
    ASSERT_TRUE(reserved);
    EXPECT_TRUE(reserved->reservedBits);
}

} // namespace
