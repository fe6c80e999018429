/*
 * Checks where a session's title comes from and which limits it keeps. Message text loses its
 * file-list header, has its white space collapsed and is cut to 36 visible characters; attachments
 * supply a title when the text gives none. A title from the provider follows other rules: it is
 * used as it stands or refused, and it does not replace one set by the user. The last tests cover
 * titles found in earlier messages and a bounded store of previews, which build on the rules for
 * message text.
 */
#include "marquell/session_titles.h"

#include "platform/text.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace marquell;

namespace {

// Returns the array by value, because the parsed document it comes from is a temporary that ends
// with the statement.
json::array attachmentsOf(std::string_view text) {
    return platform::parseJson(text).as_array();
}

std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// One character on screen but three bytes in UTF-8, a length the boundary check below relies on.
const std::string ellipsis = "\u2026";

} // namespace

TEST(SessionMessageTitle, TextRules) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // After the file-list header, lines are skipped up to a blank one, which may hold spaces, tabs
    // or a carriage return, and then a request header with one or two hashes is removed. Blank
    // text gives nullopt, but a file-list header with no request gives a fixed attachment title.
    // The ellipsis comes on top of the limit, so 37 characters become 36 plus the mark.
    const Case cases[] = {
        {"white space runs", "  fix \t the\r\n\n  build  ", "fix the build"},
        // The phone's white space includes no-break, ideographic and byte-order-mark spaces.
        {"unicode spaces", "\uFEFF\u00A0fix\u3000\u2003the\u202Fbuild\u2029", "fix the build"},
        {"blank", " \n\t ", std::nullopt},
        // A blank line right after the header keeps everything after it, file lines included.
        {"blank line right after the header",
         "# Files mentioned by the user:\n\n- a\n\n## My request for Codex: go",
         "- a ## My request for Codex: go"},
        {"file lines then request",
         "# Files mentioned by the user:\n- a.txt\n- b.cpp\n \t\r\n## My request for Codex:\n"
         "explain this",
         "explain this"},
        {"single hash request header",
         "# Files mentioned by the user:\n- a.txt\n\n# My request for Codex: do it", "do it"},
        {"three hashes are not the header",
         "# Files mentioned by the user:\n- a.txt\n\n### My request for Codex: do it",
         "### My request for Codex: do it"},
        {"header alone", "# Files mentioned by the user:", "附件消息"},
        {"header and files without a blank line", "# Files mentioned by the user:\n- a.txt\n- b",
         "附件消息"},
        {"header and an empty request",
         "# Files mentioned by the user:\n- a\n\n## My request for Codex:\n", "附件消息"},
        {"36 characters", std::string(36, 'x'), std::string(36, 'x')},
        {"37 characters", std::string(37, 'x'), std::string(36, 'x') + ellipsis},
        {"40 characters", std::string(40, 'y'), std::string(36, 'y') + ellipsis},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessionMessageTitle(c.text), c.expected);
    }
}

TEST(SessionMessageTitle, ShortFormCountsGraphemeClusters) {
    struct Case {
        const char* name;
        std::string cluster;
    };
    // The clusters differ in code points and UTF-16 units; the family emoji alone takes eleven
    // units. A limit counted in units would cut such strings far too early.
    const Case cases[] = {
        {"family emoji (ZWJ sequence)",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},
        {"rainbow flag", "\U0001F3F3\uFE0F\u200D\U0001F308"},
        {"country flag", "\U0001F1EB\U0001F1F7"},
        {"skin tone", "\U0001F44D\U0001F3FD"},
        {"combining marks", "e\u0301\u0323"},
        {"CJK", "\u4E2D"},
        {"Hangul syllable from jamo", "\u1100\u1161\u11A8"},
        {"astral letter", "\U00020000"},
        {"CR LF", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Titles are checked on a prefix so white space clusters are not collapsed away.
        const std::string base = "a" + repeat(c.cluster, 35);
        // The letter and 35 clusters make exactly 36, which stays uncut. Two more make 38 and
        // bring back the first 36 with an ellipsis.
        EXPECT_EQ(shortTitle(base), base);
        EXPECT_EQ(shortTitle(base + c.cluster + "b"), base + ellipsis);
        EXPECT_EQ(shortTitle(repeat(c.cluster, 37)), repeat(c.cluster, 36) + ellipsis);
    }
}

TEST(SessionMessageTitle, CutsWhereUnitCountingWouldSplit) {
    // 35 letters then a pair: the 36th cluster ends at unit 37, so a cut at 36 units would leave
    // half of the pair.
    const std::string text = std::string(35, 'a') + "\U0001F600\U0001F600";
    // The text has 39 UTF-16 units but 37 clusters, so just the last emoji goes.
    const std::string title = *sessionMessageTitle(text);
    EXPECT_EQ(title, std::string(35, 'a') + "\U0001F600" + ellipsis);
    EXPECT_TRUE(platform::isValidUtf8(title));

    // Flags whose pairs would split into two lone regional indicators by code point counts.
    const std::string flags = repeat("\U0001F1EF\U0001F1F5", 40);
    // Each flag is two regional indicators, or four UTF-16 units, so the 36 kept flags make 144 of
    // 160 units.
    const std::string flagTitle = shortTitle(flags);
    EXPECT_EQ(flagTitle, repeat("\U0001F1EF\U0001F1F5", 36) + ellipsis);
    // No cut lands inside a cluster: the title without its ellipsis ends on a boundary.
    const QString cut = QString::fromStdString(flagTitle.substr(0, flagTitle.size() - 3));
    const QString whole = QString::fromStdString(flags);
    // The finder runs over the uncut text, since the end of the cut piece would count as a
    // boundary wherever the cut fell. Its positions are UTF-16 units, as is QString::size.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
    finder.setPosition(cut.size());
    EXPECT_TRUE(finder.isAtBoundary());
}

TEST(SessionMessageTitle, Attachments) {
    struct Case {
        const char* name;
        std::string text;
        const char* attachments;
        std::optional<std::string> expected;
    };
    // A name is sought first, reduced to the part after its last slash or backslash. A blank name,
    // or one ending in a separator, leaves nothing and another key is tried. Without a name the
    // title is a fixed text, the image one if an entry is an image by mime, mimeType or type.
    // Because mime outranks mimeType, text/plain hides image/gif. Entries that are not objects
    // still count as attachments.
    const Case cases[] = {
        {"Windows path, spaces collapsed", "",
         R"([{"name":"  ","fileName":"C:\\Users\\me\\My   Big\tReport.pdf"}])",
         "My Big Report.pdf"},
        {"slash path", " ", R"([{"path":"/home/me/notes.md"}])", "notes.md"},
        {"a path ending in a separator gives way to the next key", "",
         R"([{"name":"C:\\dir\\","path":"x.txt"}])", "x.txt"},
        {"the first attachment with a name wins", "",
         R"([{"mime":"image/png"},{"fileName":"b.txt"},{"name":"c.txt"}])", "b.txt"},
        {"long name shortened", "", R"([{"name":"0123456789012345678901234567890123456789.txt"}])",
         "012345678901234567890123456789012345" + ellipsis},
        {"image by MIME type", "", R"([{"mime":"image/jpeg"}])", "图片消息"},
        {"image by mimeType", "", R"([{"mimeType":"image/gif"}])", "图片消息"},
        {"mime wins over mimeType", "", R"([{"mime":"text/plain","mimeType":"image/gif"}])",
         "附件消息"},
        {"image by type", "", R"([{"type":"localImage"}])", "图片消息"},
        {"image by type in capitals", "", R"([{"type":"IMAGE"}])", "图片消息"},
        {"another type", "", R"([{"mime":"application/pdf","name":" "}])", "附件消息"},
        {"not maps", "", R"([5,null,"image/png"])", "附件消息"},
        {"any image among them", "", R"([{"mime":"text/plain"},{"mime":"image/png"}])", "图片消息"},
        {"text wins over attachments", "look", R"([{"name":"a.txt"}])", "look"},
        {"file list header with attachments",
         "# Files mentioned by the user:", R"([{"name":"a.txt"}])", "a.txt"},
        {"nothing", "", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessionMessageTitle(c.text, attachmentsOf(c.attachments)), c.expected);
    }
}

TEST(NativeSessionTitle, LimitsAndBlankness) {
    // A title over the limit is refused, not shortened: 500 UTF-16 units pass and 501 give
    // nullopt.
    EXPECT_EQ(nativeSessionTitle(json::value(std::string(500, 'n'))), std::string(500, 'n'));
    EXPECT_EQ(nativeSessionTitle(json::value(std::string(501, 'n'))), std::nullopt);
    // 250 pairs are 500 units; one more letter is 501.
    const std::string pairs = repeat("\U0001F600", 250);
    EXPECT_EQ(nativeSessionTitle(json::value(pairs)), pairs);
    EXPECT_EQ(nativeSessionTitle(json::value(pairs + "a")), std::nullopt);
    EXPECT_EQ(nativeSessionTitle(json::value("  \u3000\n")), std::nullopt);
    // Used untrimmed.
    EXPECT_EQ(nativeSessionTitle(json::value("  My thread ")), "  My thread ");
    // Values that are not strings give no title rather than an exception.
    EXPECT_EQ(nativeSessionTitle(json::value(5)), std::nullopt);
    EXPECT_EQ(nativeSessionTitle(json::value(nullptr)), std::nullopt);
}

TEST(NativeSessionTitle, ThreadTitleFallsBackToTheActivityRow) {
    const json::value rowTitle("From the row");
    json::object thread;
    // One unit over the limit, so the thread's own name is unusable and the row's title takes its
    // place. With no row, passed as nullptr, there is no title.
    thread["name"] = std::string(501, 'x');
    EXPECT_EQ(threadTitle(thread, &rowTitle), "From the row");
    EXPECT_EQ(threadTitle(thread, nullptr), std::nullopt);
    thread["name"] = "   ";
    EXPECT_EQ(threadTitle(thread, &rowTitle), "From the row");
    thread["name"] = "Named";
    EXPECT_EQ(threadTitle(thread, &rowTitle), "Named");
    // The row's title must pass a check too, so a blank one is not used as a last resort.
    const json::value blankRow(" ");
    thread.erase("name");
    EXPECT_EQ(threadTitle(thread, &blankRow), std::nullopt);
}

TEST(NativeSessionTitle, ApplyToAgentRecord) {
    struct Case {
        const char* name;
        const char* record;
        json::value value;
        bool changed;
        const char* after;
    };
    // A title marked as the user's is left alone. The return value says whether the record
    // changed, not whether the title text did: the same text without a source gives true, because
    // titleSource is filled in. A blank value adds no keys.
    const Case cases[] = {
        {"user named", R"({"id":"a","title":"Mine","titleSource":"user"})", "Codex", false,
         R"({"id":"a","title":"Mine","titleSource":"user"})"},
        {"same provider title", R"({"id":"a","title":"T","titleSource":"provider"})", "T", false,
         R"({"id":"a","title":"T","titleSource":"provider"})"},
        {"same title without a source", R"({"id":"a","title":"T"})", "T", true,
         R"({"id":"a","title":"T","titleSource":"provider"})"},
        {"new title", R"({"id":"a","title":null,"titleSource":null})", "New", true,
         R"({"id":"a","title":"New","titleSource":"provider"})"},
        {"not a title", R"({"id":"a"})", "  ", false, R"({"id":"a"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::object record = platform::parseJsonObject(c.record);
        EXPECT_EQ(applyNativeSessionTitle(record, c.value), c.changed);
        EXPECT_EQ(platform::dumpJson(record), c.after);
    }
}

TEST(SessionTitleFallbacks, FirstUsableUserMessage) {
    struct Case {
        const char* name;
        const char* turns;
        std::optional<std::string> expected;
    };
    // Text parts of a user message are joined with white space; if they are blank, the item's own
    // text is tried. A message without a title is passed over, but a user message marked
    // contentRef or contentPending ends the search with nothing, so a later message is not taken
    // for the first one. Entries of the wrong type are skipped.
    const Case cases[] = {
        {"text parts joined, agent messages skipped",
         R"([{"items":[{"type":"agentMessage","text":"hello"},
             {"type":"userMessage","content":[{"type":"text","text":"fix"},
              {"type":"input_text","text":"it"},{"type":"text","text":5}]}]}])",
         "fix it"},
        {"a message without a title is passed over",
         R"([{"items":[{"type":"userMessage","content":[{"type":"text","text":"  "}]}]},
             {"items":null},
             {"items":[{"type":"userMessage","content":[{"type":"inputText","text":"second"}]}]}])",
         "second"},
        {"blank parts give way to the item's text",
         R"([{"items":[{"type":"userMessage","text":"own text",
              "content":[{"type":"output_text","text":" "}]}]}])",
         "own text"},
        {"attachment parts",
         R"([{"items":[{"type":"userMessage","content":[{"type":"localImage","path":"C:\\a\\shot.png"}]}]}])",
         "shot.png"},
        {"nameless image part",
         R"([{"items":[{"type":"userMessage","content":[{"type":"image","url":"data:"}]}]}])",
         "图片消息"},
        {"a bounded message ends the walk",
         R"([{"items":[{"type":"userMessage","contentRef":"r","text":""},
             {"type":"userMessage","content":[{"type":"text","text":"later"}]}]}])",
         std::nullopt},
        {"a pending message ends the walk",
         R"([{"items":[{"type":"userMessage","contentPending":true},
             {"type":"userMessage","content":[{"type":"text","text":"later"}]}]}])",
         std::nullopt},
        {"bounded items of other types do not",
         R"([{"items":[{"type":"agentMessage","contentRef":"r"},
             {"type":"userMessage","content":[{"type":"text","text":"mine"}]}]}])",
         "mine"},
        {"junk", R"([5,{"items":{}},{"items":[7,{"type":"userMessage","content":"x"}]}])",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionTitleFallbacks fallbacks;
        fallbacks.rememberHistory(platform::parseJson(c.turns));
        EXPECT_EQ(fallbacks["thread"], c.expected);
        EXPECT_EQ(fallbacks["other"], std::nullopt);
    }
    SessionTitleFallbacks fallbacks;
    // A history that is not an array is ignored without an exception.
    fallbacks.rememberHistory(json::value("not turns"));
    EXPECT_EQ(fallbacks["thread"], std::nullopt);
}

TEST(TitlePreviewMemory, RememberRules) {
    TitlePreviewMemory memory;
    // White space is collapsed before the preview is stored, and the result says whether the
    // stored preview changed.
    EXPECT_TRUE(memory.remember("h1", json::value("  first   message ")));
    ASSERT_NE(memory.preview("h1"), nullptr);
    EXPECT_EQ(*memory.preview("h1"), "first message");
    // The same preview again changes nothing.
    EXPECT_FALSE(memory.remember("h1", json::value("first message")));
    // With replace false a thread that has a preview keeps it.
    EXPECT_FALSE(memory.remember("h1", json::value("other"), false));
    // The same flag still stores a preview for a thread that has none.
    EXPECT_TRUE(memory.remember("h2", json::value("other"), false));
    // No preview from a value that is not text, or gives no title.
    EXPECT_FALSE(memory.remember("h3", json::value(5)));
    EXPECT_FALSE(memory.remember("h3", json::value("   ")));
    EXPECT_EQ(memory.preview("h3"), nullptr);
    EXPECT_TRUE(memory.remember("h1", json::value("changed")));
    EXPECT_EQ(*memory.preview("h1"), "changed");
    memory.erase("h1");
    EXPECT_EQ(memory.preview("h1"), nullptr);
    // h2 is still stored here, so clear has something to remove.
    memory.clear();
    EXPECT_EQ(memory.size(), 0u);
}

TEST(TitlePreviewMemory, KeepsTheNewest500Written) {
    TitlePreviewMemory memory;
    // Fills the store exactly to its limit, so nothing is dropped yet.
    for (int i = 0; i < 500; ++i)
        memory.remember("h" + std::to_string(i), json::value("p" + std::to_string(i)));
    // Rewriting h0 makes it the newest; h1 is then the oldest and goes first.
    EXPECT_TRUE(memory.remember("h0", json::value("again")));
    // The 501st key pushes out one entry. The order is now h1, h2 up to h499, then h0, so h1 goes
    // and h2 stays; eviction by first insertion would have dropped h0.
    EXPECT_TRUE(memory.remember("h500", json::value("p500")));
    EXPECT_EQ(memory.size(), 500u);
    EXPECT_EQ(memory.preview("h1"), nullptr);
    EXPECT_NE(memory.preview("h0"), nullptr);
    EXPECT_NE(memory.preview("h2"), nullptr);
    EXPECT_NE(memory.preview("h500"), nullptr);
}
