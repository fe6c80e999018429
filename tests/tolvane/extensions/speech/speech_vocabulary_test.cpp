/*
 * Checks which words of a workspace are offered to speech recognition, in three stages: cleaning
 * or refusing one candidate, finding weighted candidates in a manifest's text, and walking a
 * folder to merge, rank and cut them. The first two stages are tested on plain strings. The walk
 * runs over real temporary trees, sometimes through a file system view that changes the listing
 * order, offers no open folders or alters files in mid-read. Its replies are compared as term
 * texts, whose order carries the ranking.
 */
#include "tolvane/extensions/speech/speech_vocabulary.h"

#include "platform/json.h"
#include "platform/text.h"
#include "testing/fake_file_system/host_file_system_view.h"
#include "testing/test_main/await.h"
#include "testing/test_main/write_file.h"
#include "tolvane/extensions/speech/manifest_terms.h"
#include "tolvane/extensions/speech/speech_term.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace json = platform::json;
using tolvane::extensions::speech::collectSpeechVocabulary;
using tolvane::extensions::speech::manifestTerms;
using tolvane::extensions::speech::speechTerm;
using namespace Qt::StringLiterals;
using testing_support::writeFile;

namespace {

// Collects the raw candidates in the order found, with duplicates and before the term filter. That
// is why "react" stays in lower case here and odd words such as "-e" can appear.
std::vector<std::pair<std::string, int>> termsOf(std::string_view name, std::string_view text) {
    std::vector<std::pair<std::string, int>> terms;
    manifestTerms(name, text, [&terms](const QString& candidate, int weight) {
        terms.emplace_back(candidate.toStdString(), weight);
    });
    return terms;
}

// Term text → weight, in the rank order the reply has.
std::vector<std::string> texts(const json::array& terms) {
    std::vector<std::string> out;
    for (const json::value& term : terms) {
        // The weights 70, 60 and 30 that manifests give serve only to rank. In the reply each term
        // has weight 4, so its position is the only trace of its rank.
        EXPECT_EQ(term.at("weight"), 4);
        out.emplace_back(term.at("text").as_string());
    }
    return out;
}

} // namespace

TEST(SpeechTermTest, KeepsNamesAndDropsWhatCouldBeSecretOrNoise) {
    // Accepted names lose a scope or owner before a single slash, get spaces for `_` and `-`, and
    // may have a known spelling, as "next" has. Refused are addresses, paths with two slashes,
    // assignments, names with long digit runs or hex, and names that contain a word such as
    // "secret" in any case. One letter, a leading digit, eight words or 81 characters are too
    // little or too much.
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {u"react"_s, u"React"_s},
        {u"next"_s, u"Next.js"_s},
        {u"flutter_riverpod"_s, u"Riverpod"_s},
        {u"@types/node-fetch"_s, u"node fetch"_s},
        {u"owner/tool_kit"_s, u"tool kit"_s},
        {u"https://example.com"_s, std::nullopt},
        {u"me@host.com"_s, std::nullopt},
        {u"a/b/c"_s, std::nullopt},
        {u"key=value"_s, std::nullopt},
        {u"build12345678"_s, std::nullopt},
        {u"my-api-key"_s, std::nullopt},
        {u"SecretSauce"_s, std::nullopt},
        {u"x"_s, std::nullopt},
        {u"9lives"_s, std::nullopt},
        {u"deadbeefdeadbeef"_s, std::nullopt},
        {u"one two three four five six seven eight"_s, std::nullopt},
        {QString(81, u'a'), std::nullopt},
    };
    for (const auto& [candidate, expected] : cases)
        EXPECT_EQ(speechTerm(candidate), expected) << candidate.toStdString();
}

// The walk checks UTF-8 candidates, ASCII ones in their bytes; every one must come out as its
// QString does: refused alike, or with the same display form and lower case.
TEST(SpeechTermTest, Utf8CandidatesGiveWhatTheirQStringsGive) {
    // Many entries are pairs around a limit, such as 80 and 81 letters. Lengths must agree in
    // UTF-16 units, not bytes: "😀" plus 78 letters is 80 units but 82 bytes. Some literals are
    // split because a hex escape takes in every hex digit after it, so "\x01b" would be one
    // character. The entry with a NUL passes its length, or it would end at the NUL.
    const std::vector<std::string> candidates = {
        "react", "REACT", "Next", "FLUTTER_RIVERPOD", "@types/node-fetch", "@/x", "@/xy", "@a/b/c",
        "owner/tool_kit", "-owner/x", "a/", "/a", "HTTPS://x", "Http:x", "me@host.com",
        "@scope/me@host.com", "a.b@c", "C:\\dir", "key=value", "build1234567", "build12345678",
        "MY-API-KEY", "apixkey", "apikey", "api__key", "ApiKeys", "Tokenizer", "pass-word",
        "PASSWORD", "credentials", "secretary", "x", "ab", "9lives", "_react_", "--a--b--",
        " \tspaced out\n", "a_b-c d", "c++", "c#", ".net", "a.b+c#d", "Qt6",
        "one two three four five six seven", "one two three four five six seven eight",
        "one__two--three", "deadbeefdeadbee", "deadbeefdeadbeef", "DEADBEEFDEADBEEF0",
        std::string(80, 'a'), std::string(81, 'a'),
        "a\x01"
        "b",
        std::string("a\0b", 3),
        // Other text reads as Unicode does: letters, case and KELVIN SIGN's "k".
        "café", "Crème_Brûlée", "naïve-app",
        "\xC3\x89"
        "COLE",
        "to\u212Aio", "\u212Aey", "api\u212Aey", "@é/react", "é/react", "ówner/tool", "日本語",
        "ﬀx", "𝒜lpha", "\xF0\x9D\x92\x9C" + std::string(15, 'b'), "а" + std::string(14, 'b'),
        "а" + std::string(15, 'b'), "é" + std::string(79, 'a'), "é" + std::string(80, 'a'),
        "😀" + std::string(78, 'a'), "😀" + std::string(79, 'a'), "tab\u00A0ok", "\u00A0lead",
        "x\u2028", "digit\u0663", "\u0663digit",
        // Malformed bytes read as U+FFFD.
        "bad\xFF", "\xC3", "ok\xE2\x82", "\xED\xA0\x80x"};
    for (const std::string& candidate : candidates) {
        SCOPED_TRACE(testing::PrintToString(candidate));
        // The QString version is the reference, so a new candidate needs no expected value written
        // by hand.
        const std::optional<QString> expected = speechTerm(platform::toQString(candidate));
        const auto term = tolvane::extensions::speech::speechTermUtf8(candidate);
        // Stops the test on a mismatch, because the comparisons below dereference `expected`
        // whenever `term` is set.
        ASSERT_EQ(term.has_value(), expected.has_value());
        if (term) {
            EXPECT_EQ(term->display, platform::toUtf8(*expected));
            EXPECT_EQ(term->lower, platform::toUtf8(expected->toLower()));
        }
    }
}

TEST(ManifestTermsTest, ReadsEachManifestKind) {
    using Terms = std::vector<std::pair<std::string, int>>;
    // A project's own name weighs 70 and a dependency 60, development dependencies included.
    EXPECT_EQ(
        termsOf(
            "package.json",
            R"({"name":"web-app","dependencies":{"react":"1"},"devDependencies":{"vite":"5"}})"),
        (Terms{{"web-app", 70}, {"react", 60}, {"vite", 60}}));
    // A manifest that can't be parsed gives no candidates and doesn't throw.
    EXPECT_EQ(termsOf("package.json", "{not json"), Terms{});
    // Only the keys directly under `dependencies` count. `nested` is indented by four spaces and
    // so belongs to `riverpod`, and `uses` stands in another section.
    EXPECT_EQ(termsOf("pubspec.yaml", "name: pad_app\ndependencies:\n  riverpod: ^2\n  "
                                      "  nested: x\nflutter:\n  uses: true\n"),
              (Terms{{"pad_app", 70}, {"riverpod", 60}}));
    // The name ends where a version comparison or the bracket of an extra begins.
    EXPECT_EQ(termsOf("requirements.txt", "fastapi>=0.1\n# comment\nuvicorn[standard]\npytest\n"),
              (Terms{{"fastapi", 60}, {"uvicorn", 60}, {"pytest", 60}}));
    // A dependency may have its own table. Its name then comes from the header and the keys below
    // are not taken as names, so "version" is absent. "rayon" is reported three times; repeats are
    // passed on as they are, for the walk to merge.
    EXPECT_EQ(termsOf("Cargo.toml", "[package]\nname = \"tally\"\n[dependencies]\nserde = "
                                    "\"1\"\ntokio = { version = \"1\" }\n[dependencies.rayon]\n"
                                    "version = \"1\"\n"),
              (Terms{{"tally", 70},
                     {"serde", 60},
                     {"tokio", 60},
                     {"rayon", 60},
                     {"rayon", 60},
                     {"rayon", 60}}));
    // The array runs over several lines and mixes both kinds of quotes. It ends at `]`, so the
    // quoted value of `other` is not taken for a dependency.
    EXPECT_EQ(termsOf("pyproject.toml", "[project]\nname = 'ledger'\ndependencies = [\n  "
                                        "\"pydantic>=2\",\n  'httpx'\n]\nother = \"x\"\n"),
              (Terms{{"ledger", 70}, {"pydantic", 60}, {"httpx", 60}}));
    // The last element of a module path is the name, unless it is a version such as `v2`: then the
    // one before it is taken, here "ranger". The module's own name weighs 60, like the ones it
    // requires.
    EXPECT_EQ(termsOf("go.mod", "module github.com/acme/ranger/v2\n\nrequire (\n\tgolang.org/x/"
                                "text v0.3.0\n)\nrequire github.com/spf13/cobra v1.8.0\n"),
              (Terms{{"ranger", 60}, {"text", 60}, {"cobra", 60}}));
    // Code spans outside fences weigh 30. A line that mentions a password is dropped whole, so the
    // value quoted on it never becomes a candidate.
    EXPECT_EQ(termsOf("README.md", "Uses `Qt6` and `serde`.\n```\n`hidden`\n```\nThe password is "
                                   "`hunter2`\n"),
              (Terms{{"Qt6", 30}, {"serde", 30}}));
}

// Lines where a scanner that reads the rules loosely would find other words: byte-order marks,
// runs that end in the wrong character, quotes inside arrays, keywords without their space,
// letters that fold to ASCII ones, spans at their length bounds and fences left open.
TEST(ManifestTermsTest, FindsTheSameWordsAtTheEdgesOfEachRule) {
    using Terms = std::vector<std::pair<std::string, int>>;
    // `expected` is compared in order and with repeats, so a rule that finds a word twice or in
    // another place fails too.
    struct Case {
        const char* name;
        std::string text;
        Terms expected;
    };
    // In go.mod, `require example.com/v2` gives "example.com", since dropping the version leaves
    // only the host. In pyproject.toml, the bracket inside a comment doesn't close the array, so
    // "d" is still found, while "e" after the real end is not. In the README, spans of 60
    // characters pass and 61 don't, and an unclosed fence hides nothing. KELVIN SIGN and the long
    // s count as "k" and "s", so those lines are dropped as "token" and "secret".
    const Case cases[] = {
        {"requirements.txt",
         "\xEF\xBB\xBF"
         "fastapi==1\nuvicorn[standard] ; python_version>'3'\n  a.b-c\n-e git+https://x\n"
         "httpx~=0.2\nbad/name\nrich",
         {{"fastapi", 60},
          {"uvicorn", 60},
          {"a.b-c", 60},
          {"-e", 60},
          {"httpx", 60},
          {"rich", 60}}},
        {"go.mod",
         "\xEF\xBB\xBF"
         "module example.com/bom\nmodule/x/y\n  require foo.io/bar v1.2.0\nrequire (\n"
         "\tgolang.org/x/net/v3 v3.0.0\n\tgithub.com/a/b // indirect\n\tgithub.com/c/d\n)\n"
         "module example.com/m // note\nrequire example.com/v2",
         {{"bom", 60}, {"net", 60}, {"d", 60}, {"example.com", 60}}},
        {"pyproject.toml",
         "[project]\nname = \"ledger\"\ndependencies = [\n  \"a>=1\", 'b[x]',\n  \"c\"  # \"]\"\n"
         "  'd;extra'\n]\n\"e\"\n[project.optional-dependencies]\ndev = [\"pytest\", "
         "\"mypy>=1\"]\nother = 'x'\n[tool.poetry.dependencies]\npython = \"^3\"\n"
         "\xEF\xBB\xBF"
         "numpy = \"1\"\n",
         {{"ledger", 70},
          {"a", 60},
          {"b", 60},
          {"c", 60},
          {"d", 60},
          {"pytest", 60},
          {"mypy", 60},
          {"python", 60},
          {"numpy", 60}}},
        {"Cargo.toml",
         "[package]\nname='crate' # \"x\"\n[dependencies]\nserde.workspace = true\n  tokio = { "
         "version = \"1\" }\n[target.'cfg(unix)'.dependencies]\nlibc = \"0.2\"\n"
         "[dependencies.rand]\nfeatures = [\"std\"]\n",
         {{"crate", 70},
          {"serde.workspace", 60},
          {"tokio", 60},
          {"libc", 60},
          {"rand", 60},
          {"rand", 60},
          {"rand", 60}}},
        {"pubspec.yaml",
         "name: my-app extra\ndependencies: # pinned\n  riverpod: ^2\n   deep: x\n  flutter:\n"
         "    sdk: flutter\ndev_dependencies:\n  mockito: ^5\nflutter:\n  uses-material-design: "
         "true\ndependencies: x\n  hidden: 1\n",
         {{"my-app", 70}, {"riverpod", 60}, {"flutter", 60}, {"mockito", 60}}},
        {"README.md",
         "Uses `Qt6`, `a`, `ab``cd` and `x1`.\r\nThe to\u212Aen is `kept`\n\u017Fecret `gone`\n"
         "api\rkey `also`\nA `" +
             std::string(60, 'a') + "` and `" + std::string(61, 'b') +
             "`\n```\n`fenced`\n```\n`after`\n```\n`unclosed`\n",
         {{"Qt6", 30},
          {"ab", 30},
          {"cd", 30},
          {"x1", 30},
          {std::string(60, 'a'), 30},
          {"after", 30},
          {"unclosed", 30}}},
        {"README.md",
         "API-KEY `no`\nApiXKey `no`\n-----begin `no`\napi key `no`\n`c++` `c#` `.net` `Go`\n",
         {{"c++", 30}, {"c#", 30}, {"Go", 30}}},
    };
    // The text is printed with the name because two of the cases share the name README.md.
    for (const Case& c : cases)
        EXPECT_EQ(termsOf(c.name, c.text), c.expected) << c.name << ": " << c.text;
}

TEST(SpeechVocabularyTest, WalksTheWorkspaceWithinItsBounds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The root's name is also a dependency in its own manifest, so one term is met from two
    // sources and must come out once, as "ledger tools".
    const QString root = dir.path() + u"/ledger-tools"_s;
    writeFile(root + u"/package.json"_s,
              R"({"name":"ledger","dependencies":{"ledger-tools":"1"}})");
    // The same crate in two sections must give a single "Serde".
    writeFile(root + u"/Cargo.toml"_s,
              "[dependencies]\nserde = \"1\"\n[dev-dependencies]\nserde = 1\n");
    writeFile(root + u"/README.md"_s, "Run `pytest` first.\n");
    // Folders of installed packages and folders whose names begin with a dot are not entered, so
    // "hidden-dep" and "dotted" must be missing from the reply.
    writeFile(root + u"/node_modules/pkg/package.json"_s, R"({"name":"hidden-dep"})");
    writeFile(root + u"/.git/package.json"_s, R"({"name":"dotted"})");
    writeFile(root + u"/apps/mobile/pubspec.yaml"_s, "name: pocket\n");
    writeFile(dir.path() + u"/outside/package.json"_s, R"({"name":"outsider"})");
    // One link leads to a folder and the next to a manifest. "outsider" would show up if either
    // were followed.
    ASSERT_TRUE(QFile::link(dir.path() + u"/outside"_s, root + u"/linked"_s));
    ASSERT_TRUE(QFile::link(dir.path() + u"/outside/package.json"_s,
                            root + u"/apps/mobile/package.json"_s));

    const json::array terms = testing_support::await(collectSpeechVocabulary(root));
    // The folder's name met again as a dependency ranks above the project's own name.
    EXPECT_EQ(texts(terms),
              (std::vector<std::string>{"ledger tools", "ledger", "pocket", "Serde", "pytest"}));
}

TEST(SpeechVocabularyTest, CountsOnlyTheFirstListedFoldersAndSendsAtMostFiveHundred) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + u"/wide"_s;
    QByteArray many = R"({"dependencies":{)";
    // Base 26 uses the digits 0 to 9 and a to p, so replacing 0 with z can't make two names alike:
    // all 600 dependencies are distinct, 100 more than are sent.
    for (int i = 0; i < 600; ++i)
        many += (i ? "," : "") + QByteArray("\"dep") + QByteArray::number(i, 26).replace('0', 'z') +
                "word\":\"1\"";
    writeFile(root + u"/package.json"_s, many + "}}");
    // Zero padding makes the order by name the same as the order by number, from m000 to m299.
    for (int i = 0; i < 300; ++i)
        writeFile(root + u"/m"_s + QString::number(i).rightJustified(3, u'0') + u"/package.json"_s,
                  R"({"name":"member)" + QByteArray::number(i, 26).replace('0', 'z') + "x\"}");

    tolvane::extensions::speech::SpeechLimits limits;
    const json::array terms = testing_support::await(collectSpeechVocabulary(
        root, platform::hostFileSystem(), tolvane::extensions::files::hostPathRules(), limits));
    // The members' names are project names, which outrank dependencies. They survive the cut to
    // 500, so counting them below tells how many folders were searched.
    EXPECT_EQ(terms.size(), 500u);
    std::size_t members = 0;
    for (const std::string& text : texts(terms))
        members += text.starts_with("member") ? 1 : 0;
    // Of the 128 entries listed, twelve folders are searched besides the root.
    EXPECT_EQ(members, 12u);
}

TEST(SpeechVocabularyTest, AMissingWorkspaceFails) {
    // The temporary folder exists but `gone` in it does not. A missing root is an error, not an
    // empty vocabulary.
    QTemporaryDir dir;
    EXPECT_THROW(testing_support::await(collectSpeechVocabulary(dir.path() + u"/gone"_s)),
                 platform::FileSystemError);
}

namespace {

// The host's folders, each listing delivered in descending name order: a platform's order that
// differs from the sorted one, whatever the test machine's own file system does.
class DescendingListings final : public testing_support::HostFileSystemView {
public:
    // Sorting the host's real listing backwards makes it predictable which entries come first, and
    // so which ones a limit on entries drops.
    std::vector<platform::FolderEntry> listFolder(const QString& path) const override {
        std::vector<platform::FolderEntry> entries = host().listFolder(path);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.name > b.name; });
        return entries;
    }
};

// Three letters for `i`, so that names carry no digits the term filter would drop.
QString letters(int i) {
    // Writes `i` in base 26 with the highest place first: 72 is 2 × 26 + 20, so it gives "acu".
    // The fixed width keeps text order equal to number order, which the test of listings relies
    // on. Names stay distinct below 26³.
    QString out;
    for (int place = 0; place < 3; ++place, i /= 26)
        out.prepend(QChar(u'a' + i % 26));
    return out;
}

// Runs the walk with the given limits and file system and returns the term texts in rank order. A
// limit the caller leaves out keeps its default.
std::vector<std::string>
walkTexts(const QString& root, const tolvane::extensions::speech::SpeechLimits& limits,
          const platform::FileSystem& fileSystem = platform::hostFileSystem()) {
    return texts(testing_support::await(collectSpeechVocabulary(
        root, fileSystem, tolvane::extensions::files::hostPathRules(), limits)));
}

} // namespace

// Only the first terms of the ranking are sorted: those sent, whatever the bound, are the first of
// the whole order, ties on weight broken by text as QString orders it ("𝒜" before "ﬀ", unlike
// their UTF-8 bytes).
TEST(SpeechVocabularyTest, TheTermsSentAreTheFirstOfTheWholeRanking) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + u"/ranks"_s;
    // "zeta" is listed in two sections, which lifts it above the other dependencies. Those tie and
    // fall in code unit order: "Zulu" comes before "alpha" because capitals sort first. "𝒜" starts
    // with the surrogate D835, below FB00 for "ﬀ", though its UTF-8 bytes are higher.
    writeFile(root + u"/package.json"_s,
              R"({"name":"gamma","dependencies":{"zeta":"1","ﬀx":"1","𝒜x":"1","beta":"1",)"
              R"("alpha":"1","Zulu":"1"},"devDependencies":{"zeta":"1"}})");
    const std::vector<std::string> whole = {"gamma", "ranks", "zeta", "Zulu",
                                            "alpha", "beta",  "𝒜x",   "ﬀx"};
    // Goes from 0, where the reply must be empty, to one more than the eight terms there are,
    // where the whole ranking comes back.
    for (std::size_t sent = 0; sent <= whole.size() + 1; ++sent) {
        SCOPED_TRACE(sent);
        const std::vector<std::string> expected(
            whole.begin(),
            whole.begin() + static_cast<std::ptrdiff_t>(std::min(sent, whole.size())));
        EXPECT_EQ(walkTexts(root, {.sentTerms = sent}), expected);
    }
}

TEST(SpeechVocabularyTest, OnlyTheFirst128EntriesAListingDeliversAreSortedAndSearched) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + u"/many"_s;
    // 200 folders are 72 more than the 128 entries a listing may contribute, and each names itself
    // after its number, so the reply shows which were searched.
    for (int i = 0; i < 200; ++i)
        writeFile(root + u"/m"_s + letters(i) + u"/package.json"_s,
                  R"({"name":"member)" + letters(i).toUtf8() + "\"}");
    DescendingListings descending;
    // A set, because this test is about which folders were searched, not how their terms rank.
    std::set<std::string> members;
    for (const std::string& text : walkTexts(root, {}, descending))
        if (text.starts_with("member"))
            members.insert(text);
    // Delivered from the end: the 128 are 72 to 199, and of them the first twelve by name.
    std::set<std::string> expected;
    // From "acu" for 72 to "adf" for 83. Sorting the whole listing before cutting it would give 0
    // to 11 instead, and searching in the order delivered would give 188 to 199.
    for (int i = 72; i < 84; ++i)
        expected.insert("member" + letters(i).toStdString());
    EXPECT_EQ(members, expected);
}

TEST(SpeechVocabularyTest, AManifestIsReadOnlyWithinItsOwnBoundAndWhatIsLeftOfTheTotal) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A package.json naming `name`, padded with spaces to `size` bytes.
    const auto manifest = [](const char* name, int size) {
        QByteArray text = QByteArray(R"({"name":")") + name + "\"}";
        return text + QByteArray(size - text.size(), ' ');
    };
    struct Case {
        const char* name;
        tolvane::extensions::speech::SpeechLimits limits;
        std::vector<std::pair<QString, QByteArray>> files;
        std::set<std::string> expected;
    };
    // Both bounds are inclusive. In the first case 61 bytes are refused and 60 are read. In the
    // second the root's 60 bytes leave 40 of the 100: the 41 of `a` are refused though they are
    // within the bound for one manifest, and cost nothing. The 40 of `b` then fit exactly, and
    // nothing is left for the 25 of `c`.
    const Case cases[] = {
        {"one manifest's bound",
         {.totalBytes = 1'000, .manifestBytes = 60},
         {{u"/package.json"_s, manifest("alphaname", 61)},
          {u"/a/package.json"_s, manifest("betaname", 60)}},
         {"betaname"}},
        {"the total",
         {.totalBytes = 100, .manifestBytes = 60},
         {{u"/package.json"_s, manifest("alphaname", 60)},
          {u"/a/package.json"_s, manifest("betaname", 41)},
          {u"/b/package.json"_s, manifest("gammaname", 40)},
          {u"/c/package.json"_s, manifest("deltaname", 25)}},
         {"alphaname", "gammaname"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so files of one case can't add words or bytes to the next.
        const QString root = dir.path() + u"/"_s + QString::fromLatin1(c.name).replace(u' ', u'-');
        for (const auto& [path, bytes] : c.files)
            writeFile(root + path, bytes);
        std::set<std::string> names;
        // The root folder's own name is a term too. The suffix "name" keeps only those that came
        // from the manifests.
        for (const std::string& text : walkTexts(root, c.limits))
            if (text.ends_with("name"))
                names.insert(text);
        EXPECT_EQ(names, c.expected);
    }
}

namespace {

// The host's file system as one that opens no folders: the walk checks each path instead.
class PathChecks final : public testing_support::HostFileSystemView {
public:
    // Null tells the walk that this file system has no open folders to offer, which sends it down
    // the path that checks names instead.
    std::unique_ptr<platform::OpenFolder> openFolderWithoutLinks(const QString&) const override {
        return nullptr;
    }
};

} // namespace

TEST(SpeechVocabularyTest, OpenFoldersAndPathChecksFindTheSameWords) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + u"/ws-root"_s;
    writeFile(root + u"/package.json"_s, R"({"name":"alpha","dependencies":{"react":"1"}})");
    // The two bytes between the spans are not valid UTF-8. They must not cost the words on either
    // side.
    writeFile(root + u"/README.md"_s, "Try `bravo` \xFF\xFE and `charlie`.\n");
    writeFile(root + u"/part/pyproject.toml"_s, "[project]\nname = \"delta\"\n");
    // This link stays inside the workspace, so it is left out for being a link and not for where
    // it leads.
    ASSERT_TRUE(QFile::link(root + u"/package.json"_s, root + u"/part/package.json"_s));
    writeFile(root + u"/part/requirements.txt"_s, "");
    writeFile(dir.path() + u"/outside/package.json"_s, R"({"name":"outsider"})");
    writeFile(dir.path() + u"/outside/requirements.txt"_s, "stranger\n");
    ASSERT_TRUE(QFile::link(dir.path() + u"/outside"_s, root + u"/linked"_s));
    writeFile(root + u"/packages/one/go.mod"_s, "module example.com/echo\n");
    writeFile(root + u"/packages/two/Cargo.toml"_s, "[package]\nname = \"foxtrot\"\n");
    ASSERT_TRUE(QFile::link(dir.path() + u"/outside/requirements.txt"_s,
                            root + u"/packages/two/requirements.txt"_s));
    // Creates a folder named `package.json`, so a matching name alone must not be enough for an
    // entry to be read as a manifest.
    ASSERT_TRUE(QDir().mkpath(root + u"/packages/three/package.json"_s));
    writeFile(root + u"/apps/web/pubspec.yaml"_s, "name: golf\n");
    // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing
    // does here, so a walk that opened it in the plain way would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + u"/apps/web/requirements.txt"_s).constData(), 0600),
              0);
    writeFile(root + u"/apps/web/composer.json"_s, QByteArray(70'000, ' '));

    // Linked, empty, oversized manifests, a folder and a FIFO in a manifest's place give nothing.
    const std::vector<std::string> expected = {"React", "alpha",   "bravo", "charlie", "delta",
                                               "echo",  "foxtrot", "golf",  "ws root"};
    std::vector<std::string> byFolders = walkTexts(root, {});
    std::vector<std::string> byPaths = walkTexts(root, {}, PathChecks());
    // Compared before sorting, so both ways must agree on the ranking as well as on the words.
    // Only then is one list sorted, to match `expected`, which is in byte order with the capital
    // first.
    EXPECT_EQ(byFolders, byPaths);
    std::sort(byFolders.begin(), byFolders.end());
    EXPECT_EQ(byFolders, expected);
}

namespace {

// A file whose `change` runs, with its path, just before its bytes are read.
class ChangingFile final : public platform::OpenFile {
public:
    ChangingFile(std::unique_ptr<platform::OpenFile> file, QString path,
                 std::function<void(const QString&)> change)
        : m_file(std::move(file))
        , m_path(std::move(path))
        , m_change(std::move(change)) {}

    qint64 length() const override { return m_file->length(); }
    qint64 currentLength() const override { return m_file->currentLength(); }
    platform::FileStatus status() const override { return m_file->status(); }
    // The change comes after the file was opened and before its bytes are delivered, which is the
    // moment the walk has to notice. It runs on every call, so a file read in several pieces is
    // changed several times.
    QByteArray readAt(qint64 offset, qint64 count) override {
        m_change(m_path);
        return m_file->readAt(offset, count);
    }

private:
    std::unique_ptr<platform::OpenFile> m_file;
    QString m_path;
    std::function<void(const QString&)> m_change;
};

// Wraps what it opens in turn, so files at any depth below the root get the change. An open folder
// is asked for entries by name only, so the full path is built up here for the change to
// recognise.
class ChangingFolder final : public platform::OpenFolder {
public:
    ChangingFolder(std::unique_ptr<platform::OpenFolder> folder, QString path,
                   std::function<void(const QString&)> change)
        : m_folder(std::move(folder))
        , m_path(std::move(path))
        , m_change(std::move(change)) {}

    std::unique_ptr<platform::OpenFolder> openFolder(const QString& name) const override {
        auto inner = m_folder->openFolder(name);
        // A refused open stays refused: wrapping null would make it look like an entry that
        // exists.
        if (!inner)
            return nullptr;
        return std::make_unique<ChangingFolder>(std::move(inner), m_path + u'/' + name, m_change);
    }
    std::unique_ptr<platform::OpenFile> openFile(const QString& name) const override {
        auto inner = m_folder->openFile(name);
        if (!inner)
            return nullptr;
        return std::make_unique<ChangingFile>(std::move(inner), m_path + u'/' + name, m_change);
    }
    platform::FileStatus entryStatus(const QString& name) const override {
        return m_folder->entryStatus(name);
    }

private:
    std::unique_ptr<platform::OpenFolder> m_folder;
    QString m_path;
    std::function<void(const QString&)> m_change;
};

// The host's folders, opened as the walk opens them, with a change to some files while they are
// read.
class ChangingReads final : public testing_support::HostFileSystemView {
public:
    explicit ChangingReads(std::function<void(const QString&)> change)
        : m_change(std::move(change)) {}

    std::unique_ptr<platform::OpenFolder>
    openFolderWithoutLinks(const QString& path) const override {
        return std::make_unique<ChangingFolder>(host().openFolderWithoutLinks(path), path,
                                                m_change);
    }

private:
    std::function<void(const QString&)> m_change;
};

} // namespace

TEST(SpeechVocabularyTest, AManifestThatChangesWhileReadGivesNoWords) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + u"/steady"_s;
    // Each manifest has a folder of its own, so that each can meet a different fate, with one left
    // alone for comparison.
    writeFile(root + u"/grows/package.json"_s, R"({"name":"growing"})");
    writeFile(root + u"/replaced/package.json"_s, R"({"name":"replaced"})");
    writeFile(root + u"/touched/package.json"_s, R"({"name":"touched"})");
    writeFile(root + u"/kept/package.json"_s, R"({"name":"kept"})");
    // Kept outside the root so the walk can't find it by itself, but in the same temporary folder,
    // so it can be renamed into place.
    writeFile(dir.path() + u"/other.json"_s, R"({"name":"newcomer"})");
    // The assertions in here need a function that returns void, and a failed one leaves only this
    // callback, not the test.
    const ChangingReads changing([&dir](const QString& path) {
        if (path.endsWith(u"/grows/package.json"_s)) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::Append));
            // Added spaces keep the JSON valid, so the greater length is the only sign that
            // something changed.
            file.write("   ");
        } else if (path.endsWith(u"/replaced/package.json"_s)) {
            // The file already open still delivers its old bytes, since renaming over a path
            // replaces only what the path names. Neither the old name nor "newcomer" may come out.
            // The rename works once, because afterwards `other.json` is gone.
            ASSERT_EQ(::rename(QFile::encodeName(dir.path() + u"/other.json"_s).constData(),
                               QFile::encodeName(path).constData()),
                      0);
        } else if (path.endsWith(u"/touched/package.json"_s)) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            // Moves the modification time back by an hour and leaves bytes and length alone, so
            // only a comparison of times can notice it.
            ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                         QFileDevice::FileModificationTime));
        }
    });
    // Changed manifests are left out one by one and the walk goes on. What remains is the
    // untouched manifest's name and, after it, the root folder's.
    EXPECT_EQ(walkTexts(root, {}, changing), (std::vector<std::string>{"kept", "steady"}));
}
