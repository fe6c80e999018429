/*
 * Checks two functions that treat a generated image's inline data and its saved file as two
 * sources of one picture. codexThreadHistory gives a copy of a thread without the `result` of
 * items whose saved path can serve the image, and codexGeneratedImageData finds that data again
 * for a given path. Small builders wrap hand-made items in a thread, which the tests pass through
 * either function. Most tests hand in Windows path rules, so they do not depend on the machine,
 * while the last one uses the host's own rules.
 */
#include "tolvane/extensions/images/thread_image_history.h"

#include "platform/base64.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace tolvane::extensions;
using images::codexGeneratedImageData;
using images::codexThreadHistory;
namespace json = platform::json;

namespace {

// The folder C:\Work makes a wrong resolution visible: images/r.png joined to it would be
// C:\Work\images\r.png, a source the lookup below must not find.
const files::WindowsPathRules windows{u"C:\\Work"_s};

const std::string kPng = platform::base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
const std::string kOtherPng =
    platform::base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + "other pixels");
// Valid Base64 whose bytes are no image, which sets the check of the content apart from the check
// of the encoding.
const std::string kText = platform::base64Encode("just some text");

// Sets the type first and then copies the fields, so a "type" among the fields would replace it.
json::object image(json::object fields) {
    json::object item;
    item["type"] = "imageGeneration";
    for (const auto& member : fields)
        item[member.key()] = member.value();
    return item;
}

// The ids have no part in the filtering. They are there so that a test can see that what surrounds
// the items is kept.
json::value threadOf(const json::array& items) {
    json::object turn;
    turn["id"] = "turn-1";
    turn["items"] = items;
    json::object thread;
    thread["id"] = "thread-1";
    thread["turns"] = json::array{turn};
    return thread;
}

// `dropsResult` tells whether `result` must go; in both cases the rest of the item has to stay as
// it was.
struct ItemCase {
    const char* what;
    json::value item;
    bool dropsResult;
};

TEST(CodexThreadHistory, DropsInlineDataThatTheSavedPathServes) {
    // Data is dropped only if a usable absolute path with a drive and a readable image come
    // together. `saved_path` gets its turn when `savedPath` is no text or is relative: with 7 or
    // images/e.png in the first, C:\img\e.png in the second still counts.
    const ItemCase cases[] = {
        {"absolute saved path", image({{"savedPath", "C:\\img\\a.png"}, {"result", kPng}}), true},
        {"older type spelling",
         json::object{{"type", "ImageGeneration"}, {"savedPath", "C:/img/a.png"}, {"result", kPng}},
         true},
        {"file URI in saved_path",
         image({{"saved_path", "file:///C:/img/b.png"}, {"result", kPng}}), true},
        {"data URL result",
         image({{"savedPath", "D:\\b.png"}, {"result", "data:image/png;base64," + kPng}}), true},
        {"saved_path after a savedPath that is no text",
         image({{"savedPath", 7}, {"saved_path", "C:\\img\\e.png"}, {"result", kPng}}), true},
        {"saved_path after a relative savedPath",
         image({{"savedPath", "images/e.png"}, {"saved_path", "C:\\img\\e.png"}, {"result", kPng}}),
         true},
        {"relative saved path", image({{"savedPath", "images/a.png"}, {"result", kPng}}), false},
        {"UNC saved path", image({{"savedPath", "\\\\server\\share\\a.png"}, {"result", kPng}}),
         false},
        {"rooted without drive", image({{"savedPath", "\\img\\a.png"}, {"result", kPng}}), false},
        {"no saved path", image({{"result", kPng}}), false},
        {"result not Base64", image({{"savedPath", "C:\\img\\c.png"}, {"result", "not base64!"}}),
         false},
        {"result no image", image({{"savedPath", "C:\\img\\d.png"}, {"result", kText}}), false},
        {"result not text", image({{"savedPath", "C:\\img\\d.png"}, {"result", 12}}), false},
        {"another item type",
         json::object{{"type", "agentMessage"}, {"savedPath", "C:\\x.png"}, {"result", kPng}},
         false},
        {"not a map", json::value(42), false},
    };
    json::array items;
    for (const ItemCase& c : cases)
        items.push_back(c.item);
    const json::value thread = threadOf(items);
    // A second copy, to show that the caller's thread is left unchanged.
    const json::value before = thread;

    const json::value history = codexThreadHistory(thread, windows);

    EXPECT_EQ(thread, before);
    const json::array& filtered = history.at("turns").at(0).at("items").get_array();
    // The loop pairs items and cases by index, so the count must match before it starts; items are
    // never removed, not even the number 42.
    ASSERT_EQ(filtered.size(), std::size(cases));
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        json::value expected = cases[i].item;
        if (cases[i].dropsResult)
            expected.get_object().erase("result");
        EXPECT_EQ(filtered[i], expected) << cases[i].what;
    }
    EXPECT_EQ(history.at("id"), "thread-1");
    EXPECT_EQ(history.at("turns").at(0).at("id"), "turn-1");
}

TEST(CodexThreadHistory, LeavesShapesItDoesNotKnowAsTheyAre) {
    // The shapes break off at different depths: no object at all, turns that are no list, and a
    // list whose entries are a number, a text and an object with unusable items.
    const json::value odd[] = {
        json::value(nullptr),
        json::value("thread"),
        json::object{{"turns", "none"}},
        json::object{{"turns", json::array{1, "two", json::object{{"items", "none"}}}}},
    };
    for (const json::value& thread : odd)
        EXPECT_EQ(codexThreadHistory(thread, windows), thread) << json::serialize(thread);
}

TEST(CodexGeneratedImageData, FindsTheFirstItemWhoseSavedPathAndDataServe) {
    json::array items;
    // Three items name the same file. The first has unreadable data and is passed over, the second
    // serves although its case and slashes differ, and the third, valid too, must lose to it.
    items.push_back(image({{"savedPath", "C:\\img\\a.png"}, {"result", "broken"}}));
    items.push_back(image({{"savedPath", "c:/IMG/a.png"}, {"result", kPng}}));
    items.push_back(image({{"savedPath", "C:\\img\\a.png"}, {"result", kOtherPng}}));
    // Both path fields count in the search, so this item is found by C:\x.png as well as by
    // C:\img\h.png.
    items.push_back(image(
        {{"savedPath", "C:\\x.png"}, {"saved_path", "C:\\img\\h.png"}, {"result", kOtherPng}}));
    items.push_back(image({{"savedPath", "C:\\img\\k.png"}, {"result", kText}}));
    items.push_back(image({{"savedPath", "images/r.png"}, {"result", kPng}}));
    json::object secondTurn;
    secondTurn["items"] = json::array{image({{"saved_path", "C:\\late.png"}, {"result", kPng}})};
    json::value thread = threadOf(items);
    // A turn that is no object must not end the search: C:\late.png is found in the turn after it.
    thread.at("turns").get_array().push_back("not a turn");
    thread.at("turns").get_array().push_back(secondTurn);

    const struct {
        QString source;
        std::optional<std::string> data;
    } cases[] = {
        {u"C:\\Img\\A.PNG"_s, kPng},
        {u"file:///C:/img/a.png"_s, kPng},
        {u"C:\\img\\h.png"_s, kOtherPng},
        {u"C:\\x.png"_s, kOtherPng},
        {u"C:\\late.png"_s, kPng},
        {u"C:\\img\\k.png"_s, std::nullopt},
        {u"images/r.png"_s, std::nullopt}, // a relative source names no saved file
        {u"C:\\Work\\images\\r.png"_s, std::nullopt},
        {u"C:\\img\\none.png"_s, std::nullopt},
        {u""_s, std::nullopt},
        {u"file://server/img/a.png"_s, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codexGeneratedImageData(thread, c.source, windows), c.data)
            << c.source.toStdString();
    // A thread that is no object gives no data and no exception.
    EXPECT_EQ(codexGeneratedImageData(json::value("x"), u"C:\\img\\a.png"_s, windows),
              std::nullopt);
}

TEST(CodexThreadHistory, UsesThisMachinesPathsByDefault) {
#ifdef Q_OS_WIN
    GTEST_SKIP() << "the host rules are the Windows rules tested above";
#endif
    json::array items;
    items.push_back(image({{"savedPath", "/home/me/.codex/images/a.png"}, {"result", kPng}}));
    items.push_back(image({{"savedPath", "C:\\img\\a.png"}, {"result", kPng}}));
    const json::value history = codexThreadHistory(threadOf(items));
    const json::array& filtered = history.at("turns").at(0).at("items").get_array();
    // Under the rules of a system without drives the first path is absolute and its data goes,
    // while C:\img\a.png is not absolute there and keeps its data.
    EXPECT_FALSE(filtered[0].as_object().contains("result"));
    EXPECT_TRUE(filtered[1].as_object().contains("result"));
    EXPECT_EQ(codexGeneratedImageData(threadOf(items), u"file:///home/me/.codex/images/a.png"_s),
              kPng);
}

} // namespace
