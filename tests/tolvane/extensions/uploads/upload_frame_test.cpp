#include "tolvane/extensions/uploads/upload_frame.h"

#include "testing/phone/phone_sim.h"

#include <gtest/gtest.h>

namespace {

using tolvane::extensions::uploads::readUploadFrame;
using tolvane::extensions::uploads::UploadFrameKind;
namespace json = platform::json;

std::string toStd(const QByteArray& bytes) {
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

TEST(UploadFrameTest, ReadsTheThreeKindsAsPhonesLayThemOut) {
    const std::string id(255, 'i');
    json::object header{{"mime", "image/png"}, {"size", 3}, {"encoding", "binary"}};
    const auto start = readUploadFrame(toStd(testing_phone::uploadStartFrame(id, header)));
    EXPECT_EQ(start.kind, UploadFrameKind::start);
    EXPECT_EQ(start.requestId, id);
    EXPECT_EQ(start.header, header);

    const QByteArray bytes("\x00\x10\xff", 3);
    const auto data = readUploadFrame(toStd(testing_phone::uploadDataFrame("第一", bytes)));
    EXPECT_EQ(data.kind, UploadFrameKind::data);
    EXPECT_EQ(data.requestId, "第一");
    EXPECT_EQ(data.data(), toStd(bytes));

    const auto finish = readUploadFrame(toStd(testing_phone::uploadFinishFrame("r")));
    EXPECT_EQ(finish.kind, UploadFrameKind::finish);
    EXPECT_EQ(finish.requestId, "r");

    // A data frame's length is the store's to judge, down to none at all.
    EXPECT_TRUE(readUploadFrame(toStd(testing_phone::uploadDataFrame("r", {}))).data().empty());
}

// A start frame around header text as it is, for texts no phone's JSON writer would make.
std::string startFrameOf(const std::string& header) {
    std::string frame{'\x10', '\x01', 'r'};
    frame += static_cast<char>(header.size() >> 8);
    frame += static_cast<char>(header.size() & 0xff);
    return frame + header;
}

TEST(UploadFrameTest, AHeaderMemberNestedDeepIsNoFaultOfTheFrame) {
    const std::string members =
        R"({"mime":"image/png","size":3,"encoding":"binary","modifiedAt":"2026-01-01T00:00:00Z",)"
        R"("fileName":"a.png","client":)";
    // As deep as the header's 16-bit length allows.
    const std::size_t depth = (65'535 - members.size() - 1) / 2;
    const auto start = readUploadFrame(
        startFrameOf(members + std::string(depth, '[') + std::string(depth, ']') + "}"));
    EXPECT_EQ(start.kind, UploadFrameKind::start);
    EXPECT_EQ(start.header.at("mime"), "image/png");
    EXPECT_EQ(start.header.at("size"), 3);
    EXPECT_EQ(start.header.at("fileName"), "a.png");

    // Still JSON all the way down, or the frame is malformed.
    for (const std::string& broken : {std::string(1000, '[') + std::string(999, ']') + "}",
                                      std::string(1000, '[') + "x" + std::string(1000, ']') + "}"})
        EXPECT_THROW(readUploadFrame(startFrameOf(members + broken)),
                     tolvane::extensions::uploads::UploadFrameError);
}

TEST(UploadFrameTest, AnEmptyContainerPastTheHeadersDepthIsReadAsNull) {
    const std::string members =
        R"({"mime":"image/png","size":3,"encoding":"binary","modifiedAt":"2026-01-01T00:00:00Z",)"
        R"("fileName":"a.png",)";
    // Lists and objects alike, empty or not, from the deepest one kept (depth 4) to the first
    // one read as null (depth 5).
    struct Case {
        std::string extra;
        std::string read;
    };
    const Case cases[] = {
        {"[[[]]]", "[[[]]]"},
        {"[[[[]]]]", "[[[null]]]"},
        {R"({"a":{"b":{"c":{}}}})", R"({"a":{"b":{"c":null}}})"},
        {"[[[[],{},[1]]]]", "[[[null,null,null]]]"},
        {"[[[[[]]]]]", "[[[null]]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const auto start = readUploadFrame(startFrameOf(members + R"("extra":)" + c.extra + "}"));
        EXPECT_EQ(start.header.at("mime"), "image/png");
        EXPECT_EQ(platform::dumpJson(start.header.at("extra")), c.read);
    }

    // The largest header the 16-bit length allows, its last member a list of empty lists past
    // the depth, each of which reads as the longer null.
    const std::size_t count = 4'000;
    std::string extra = R"("extra":[[[[])";
    for (std::size_t i = 1; i < count; ++i)
        extra += ",[]";
    extra += "]]]}";
    const std::size_t fill = 65'535 - members.size() - extra.size() - 9;
    const std::string header = members + R"("pad":")" + std::string(fill, 'p') + "\"," + extra;
    ASSERT_EQ(header.size(), 65'535u);
    const auto largest = readUploadFrame(startFrameOf(header));
    EXPECT_EQ(largest.header.at("fileName"), "a.png");
    const json::array& kept = largest.header.at("extra").at(0).at(0).as_array();
    EXPECT_EQ(kept.size(), count);
    EXPECT_EQ(platform::dumpJson(kept.back()), "null");
}

TEST(UploadFrameTest, ThePhonesFramesHaveTheirExactBytes) {
    json::object header{{"a", 1}};
    EXPECT_EQ(testing_phone::uploadStartFrame("ab", header), QByteArray("\x10\x02"
                                                                        "ab\x00\x07{\"a\":1}",
                                                                        13));
    EXPECT_EQ(testing_phone::uploadDataFrame("ab", "xy"), QByteArray("\x11\x02"
                                                                     "abxy"));
    EXPECT_EQ(testing_phone::uploadFinishFrame("ab"), QByteArray("\x12\x02"
                                                                 "ab"));
    EXPECT_THROW(testing_phone::uploadFinishFrame(std::string(256, 'i')), std::invalid_argument);
    EXPECT_THROW(testing_phone::uploadFinishFrame(""), std::invalid_argument);
}

} // namespace
