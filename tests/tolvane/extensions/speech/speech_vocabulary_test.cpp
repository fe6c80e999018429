#include "tolvane/extensions/speech/speech_vocabulary.h"

#include "platform/json.h"
#include "testing/test_main/await.h"
#include "testing/test_main/write_file.h"
#include "tolvane/extensions/speech/manifest_terms.h"
#include "tolvane/extensions/speech/speech_term.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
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
        EXPECT_EQ(term.at("weight"), 4);
        out.emplace_back(term.at("text").as_string());
    }
    return out;
}

} // namespace

TEST(SpeechTermTest, KeepsNamesAndDropsWhatCouldBeSecretOrNoise) {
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

TEST(ManifestTermsTest, ReadsEachManifestKind) {
    using Terms = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(
        termsOf(
            "package.json",
            R"({"name":"web-app","dependencies":{"react":"1"},"devDependencies":{"vite":"5"}})"),
        (Terms{{"web-app", 70}, {"react", 60}, {"vite", 60}}));
    EXPECT_EQ(termsOf("package.json", "{not json"), Terms{});
    EXPECT_EQ(termsOf("pubspec.yaml", "name: pad_app\ndependencies:\n  riverpod: ^2\n  "
                                      "  nested: x\nflutter:\n  uses: true\n"),
              (Terms{{"pad_app", 70}, {"riverpod", 60}}));
    EXPECT_EQ(termsOf("requirements.txt", "fastapi>=0.1\n# comment\nuvicorn[standard]\npytest\n"),
              (Terms{{"fastapi", 60}, {"uvicorn", 60}, {"pytest", 60}}));
    EXPECT_EQ(termsOf("Cargo.toml", "[package]\nname = \"tally\"\n[dependencies]\nserde = "
                                    "\"1\"\ntokio = { version = \"1\" }\n[dependencies.rayon]\n"
                                    "version = \"1\"\n"),
              (Terms{{"tally", 70},
                     {"serde", 60},
                     {"tokio", 60},
                     {"rayon", 60},
                     {"rayon", 60},
                     {"rayon", 60}}));
    EXPECT_EQ(termsOf("pyproject.toml", "[project]\nname = 'ledger'\ndependencies = [\n  "
                                        "\"pydantic>=2\",\n  'httpx'\n]\nother = \"x\"\n"),
              (Terms{{"ledger", 70}, {"pydantic", 60}, {"httpx", 60}}));
    EXPECT_EQ(termsOf("go.mod", "module github.com/acme/ranger/v2\n\nrequire (\n\tgolang.org/x/"
                                "text v0.3.0\n)\nrequire github.com/spf13/cobra v1.8.0\n"),
              (Terms{{"ranger", 60}, {"text", 60}, {"cobra", 60}}));
    EXPECT_EQ(termsOf("README.md", "Uses `Qt6` and `serde`.\n```\n`hidden`\n```\nThe password is "
                                   "`hunter2`\n"),
              (Terms{{"Qt6", 30}, {"serde", 30}}));
}

TEST(SpeechVocabularyTest, WalksTheWorkspaceWithinItsBounds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + u"/ledger-tools"_s;
    writeFile(root + u"/package.json"_s,
              R"({"name":"ledger","dependencies":{"ledger-tools":"1"}})");
    writeFile(root + u"/Cargo.toml"_s,
              "[dependencies]\nserde = \"1\"\n[dev-dependencies]\nserde = 1\n");
    writeFile(root + u"/README.md"_s, "Run `pytest` first.\n");
    writeFile(root + u"/node_modules/pkg/package.json"_s, R"({"name":"hidden-dep"})");
    writeFile(root + u"/.git/package.json"_s, R"({"name":"dotted"})");
    writeFile(root + u"/apps/mobile/pubspec.yaml"_s, "name: pocket\n");
    writeFile(dir.path() + u"/outside/package.json"_s, R"({"name":"outsider"})");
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
    for (int i = 0; i < 600; ++i)
        many += (i ? "," : "") + QByteArray("\"dep") + QByteArray::number(i, 26).replace('0', 'z') +
                "word\":\"1\"";
    writeFile(root + u"/package.json"_s, many + "}}");
    for (int i = 0; i < 300; ++i)
        writeFile(root + u"/m"_s + QString::number(i).rightJustified(3, u'0') + u"/package.json"_s,
                  R"({"name":"member)" + QByteArray::number(i, 26).replace('0', 'z') + "x\"}");

    tolvane::extensions::speech::SpeechLimits limits;
    const json::array terms = testing_support::await(collectSpeechVocabulary(
        root, platform::hostFileSystem(), tolvane::extensions::files::hostPathRules(), limits));
    EXPECT_EQ(terms.size(), 500u);
    std::size_t members = 0;
    for (const std::string& text : texts(terms))
        members += text.starts_with("member") ? 1 : 0;
    // Of the 128 entries listed, twelve folders are searched besides the root.
    EXPECT_EQ(members, 12u);
}

TEST(SpeechVocabularyTest, AMissingWorkspaceFails) {
    QTemporaryDir dir;
    EXPECT_THROW(testing_support::await(collectSpeechVocabulary(dir.path() + u"/gone"_s)),
                 platform::FileSystemError);
}
