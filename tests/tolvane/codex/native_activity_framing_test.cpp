/*
 * Checks the framing of activity messages: a four-byte little-endian length followed by that many
 * bytes of JSON text holding an object. Bytes go into consume() in pieces of various sizes, and
 * the reader hands each finished message to a callback, keeping an unfinished rest until the next
 * call. Broken frames must throw ActivityProtocolFault without being handed over, while messages
 * completed earlier in the same call still arrive. The frame size bound is tried exactly at its
 * edge, alone and together with nesting past the depth limit.
 */
#include "tolvane/codex/native_activity_framing.h"

#include "testing/codex_pipe/fake_pipe_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvane::codex;
namespace json = platform::json;

namespace {

// Feeds the bytes in pieces of `step`, the last one shorter where they do not divide evenly. The
// three 11-byte frames used below make 33 bytes, so a step of 5 gives six full pieces and one of
// 3.
std::vector<std::string> consumeAll(ActivityFrameReader& reader, const QByteArray& bytes,
                                    qsizetype step) {
    std::vector<std::string> seen;
    for (qsizetype at = 0; at < bytes.size(); at += step)
        reader.consume(QByteArrayView(bytes).sliced(at, std::min(step, bytes.size() - at)),
                       [&](json::object message) { seen.push_back(platform::dumpJson(message)); });
    return seen;
}

} // namespace

TEST(ActivityFraming, EncodesTheByteCountLittleEndianBeforeTheText) {
    const auto frame = encodeActivityFrame(json::object{{"a", "é"}});
    const QByteArray text = R"({"a":"é"})";
    // The length counts bytes, not characters: "é" takes two in UTF-8, so nine characters make 10
    // bytes, 0x0a. The explicit size 4 is needed because the prefix contains zero bytes, at which
    // a plain C string would end.
    EXPECT_EQ(frame, QByteArray("\x0a\x00\x00\x00", 4) + text);
    EXPECT_EQ(text.size(), 10);
}

TEST(ActivityFraming, AssemblesSplitFramesAndCutsBatchedOnesInOrder) {
    const QByteArray stream = encodeActivityFrame({{"n", 1}}) + encodeActivityFrame({{"n", 2}}) +
                              encodeActivityFrame({{"n", 3}});
    const std::vector<std::string> expected = {R"({"n":1})", R"({"n":2})", R"({"n":3})"};
    // A step of 1 splits even the length prefix, 3 and 5 fall across the borders between frames,
    // and the full size delivers all three frames in one call.
    for (const qsizetype step : {qsizetype(1), qsizetype(3), qsizetype(5), stream.size()}) {
        ActivityFrameReader reader;
        EXPECT_EQ(consumeAll(reader, stream, step), expected) << "chunks of " << step;
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(ActivityFraming, RefusesMalformedFrames) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // With a bound of 16, the prefix 17 is refused although no text follows it. The "too deep"
    // text is exactly 16 bytes long, so its size is not what gets it refused.
    const std::vector<Case> cases = {
        {"length 0", codex_pipe::lengthPrefix(0)},
        {"length over the bound", codex_pipe::lengthPrefix(17)},
        {"not UTF-8", codex_pipe::frame("{\"a\":\"\xff\"}")},
        {"not JSON", codex_pipe::frame("{nope}")},
        {"trailing text", codex_pipe::frame("{} {}")},
        {"not an object", codex_pipe::frame("[1,2]")},
        {"a text", codex_pipe::frame("\"x\"")},
        {"too deep", codex_pipe::frame(std::string(8, '[') + std::string(8, ']'))},
    };
    for (const auto& item : cases) {
        // Each case gets a new reader, so nothing left over from a fault can influence the next
        // one.
        ActivityFrameReader reader({.maxFrameBytes = 16});
        int handed = 0;
        EXPECT_THROW(reader.consume(item.bytes, [&](json::object) { ++handed; }),
                     ActivityProtocolFault)
            << item.name;
        EXPECT_EQ(handed, 0) << item.name;
    }
}

TEST(ActivityFraming, AFrameOfExactlyTheBoundIsTaken) {
    ActivityFrameReader reader({.maxFrameBytes = 16});
    // The text around the padding takes 8 bytes, six before and two after, which leaves 8 for the
    // value.
    const std::string text = R"({"a":")" + std::string(16 - 8, 'x') + R"("})";
    ASSERT_EQ(text.size(), 16u);
    std::vector<std::string> seen;
    reader.consume(codex_pipe::frame(text),
                   [&](json::object m) { seen.push_back(platform::dumpJson(m)); });
    EXPECT_EQ(seen, std::vector<std::string>{text});
}

TEST(ActivityFraming, AFrameOfTheBoundAndTheNextInOneChunkAreBothTaken) {
    // A read may end a frame of the largest size and begin the next one: more bytes than one
    // frame, though every frame keeps to the bound.
    ActivityFrameReader reader({.maxFrameBytes = 16});
    const std::string text = R"({"a":")" + std::string(16 - 8, 'x') + R"("})";
    const auto bytes = codex_pipe::frame(text) + codex_pipe::frame(text) + codex_pipe::frame("{}");
    std::vector<std::string> seen;
    // The frames take 20, 20 and 6 bytes. The first call ends inside the first text; the second
    // brings 36 bytes, more than a whole frame of the largest size. A reader that held the size of
    // its buffer against the bound would fail here.
    reader.consume(bytes.left(10), [&](json::object m) { seen.push_back(platform::dumpJson(m)); });
    reader.consume(bytes.mid(10), [&](json::object m) { seen.push_back(platform::dumpJson(m)); });
    EXPECT_EQ(seen, (std::vector<std::string>{text, text, "{}"}));
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ActivityFraming, MessagesBeforeAFaultAreHandedFirst) {
    ActivityFrameReader reader;
    int handed = 0;
    // One call carries a good frame and a faulty prefix, so the callback has to run before the
    // exception leaves consume().
    const auto bytes = encodeActivityFrame({{"n", 1}}) + codex_pipe::lengthPrefix(0);
    EXPECT_THROW(reader.consume(bytes, [&](json::object) { ++handed; }), ActivityProtocolFault);
    EXPECT_EQ(handed, 1);
}

TEST(ActivityFraming, AFrameNearTheBoundWithAnEmptyListPastTheDepthIsTooDeepNotAFault) {
    // The empty list read as null is two bytes longer than the frame that held it.
    const ActivityFrameLimits limits;
    // The object around them already counts as one level, so the innermost, empty list lies one
    // level past maxDepth.
    const std::string lists = std::string(limits.maxDepth, '[') + std::string(limits.maxDepth, ']');
    // "null" has four bytes and "[]" two. Frames of two bytes under the bound, one under and
    // exactly on it would thus grow to the bound, one over and two over.
    for (const std::size_t size :
         {limits.maxFrameBytes - 2, limits.maxFrameBytes - 1, limits.maxFrameBytes}) {
        SCOPED_TRACE(size);
        const std::string opening = R"({"extra":)" + lists + R"(,"pad":")";
        const std::string text = opening + std::string(size - opening.size() - 2, 'p') + "\"}";
        ASSERT_EQ(text.size(), size);
        ActivityFrameReader reader;
        int handed = 0;
        std::vector<json::object> deep;
        // The second callback receives messages that nest too deep, so they neither pass as
        // ordinary ones nor throw.
        reader.consume(
            codex_pipe::frame(text), [&](json::object) { ++handed; },
            [&](json::object message) { deep.push_back(std::move(message)); });
        EXPECT_EQ(handed, 0);
        ASSERT_EQ(deep.size(), 1u);
        // The pad follows the deep member, so its full length shows that reading went on past the
        // cut to the end of the text.
        EXPECT_EQ(deep[0].at("pad").as_string().size(), size - opening.size() - 2);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}
