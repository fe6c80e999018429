/*
 * Tests the search for a native Codex executable, the version check and the wording of refusals.
 * The search is a stream that yields one candidate at a time: the configured path, the desktop
 * app's versions, the search path and known install places, package folders, and last the bundled
 * copy. The Windows rules run on a fake file system that can count operations and fail on request;
 * the Linux rules run on real files in a temporary folder. Most tests lay out files, set
 * variables, drain the stream and compare the whole list, so both order and absence are checked.
 */
#include "testing/fake_file_system/executable_images.h"
#include "testing/fake_file_system/fake_file_system.h"
#include "tolvane/codex/codex_executable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace Qt::StringLiterals;
using testing_support::FakeFileSystem;
using namespace tolvane::codex;
namespace images = testing_support::images;
using Source = CodexExecutableSource;
using Candidates = std::vector<CodexExecutableCandidate>;

namespace tolvane::codex {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the type
// it prints.
void PrintTo(const CodexExecutableCandidate& c, std::ostream* out) {
    *out << toString(c.source).toStdString() << " " << c.path.toStdString();
}
} // namespace tolvane::codex

namespace {

// Asks until next() gives nothing, which marks the end of the stream.
Candidates drain(CodexCandidateStream stream) {
    Candidates all;
    while (auto candidate = stream.next())
        all.push_back(*candidate);
    return all;
}

// Just the order of these times matters to the tests, not the moment they stand for.
platform::FileTime at(int seconds) {
    return platform::FileTime(std::chrono::seconds(seconds));
}

// A Windows user profile on the fake tree.
class WindowsDiscoveryTest : public ::testing::Test {
protected:
    // These paths must stay declared above `environment`, whose initializer reads them; members
    // are initialized in the order of their declaration.
    const QString local = u"C:\\Users\\u\\AppData\\Local"_s;
    const QString roaming = u"C:\\Users\\u\\AppData\\Roaming"_s;
    const QString profile = u"C:\\Users\\u"_s;
    const QString bundled = u"C:\\Program Files\\Pelvaro\\resources\\codex"_s;

    CodexEnvironment environment = {
        {u"LOCALAPPDATA"_s, local}, {u"APPDATA"_s, roaming}, {u"USERPROFILE"_s, profile}};
    FakeFileSystem fs{u"C:\\Work"_s};

    // The content is a PE image, so a file made here is left out for its name or place and not for
    // its bytes.
    void exe(const QString& path, platform::FileTime modified = {}) {
        fs.addFile(path, images::pe(), modified);
    }
    void setPath(const QString& value) { setEnvironmentValue(environment, u"PATH"_s, value); }

    // The stream reads `fs` as it is asked for candidates, so files and variables must be in place
    // before it is drained.
    CodexCandidateStream stream(bool desktopOnly = false,
                                CodexArchitecture architecture = CodexArchitecture::x64) {
        return discoverNativeCodexCandidates(
            desktopOnly, environment,
            windowsCodexSearchLayout(architecture, bundled, u"C:\\Work"_s), fs);
    }
    Candidates discover(bool desktopOnly = false) { return drain(stream(desktopOnly)); }
};

} // namespace

TEST(CodexExecutableSource, TextForm) {
    EXPECT_EQ(toString(Source::configured), u"CodexExecutableSource.configured"_s);
    EXPECT_EQ(toString(Source::desktop), u"CodexExecutableSource.desktop"_s);
    EXPECT_EQ(toString(Source::standalone), u"CodexExecutableSource.standalone"_s);
    EXPECT_EQ(toString(Source::bundled), u"CodexExecutableSource.bundled"_s);
}

TEST(IsSupportedCodexVersion, AcceptsOnlyVersionsFrom0_154_0) {
    // Parts compare as numbers, so 0.1540.0 is above 0.154.0. A pre-release of a later version
    // passes, build data after "+" has no weight, and white space around the text is ignored.
    for (const char* supported :
         {"codex-cli 0.154.0", "codex 0.155.0-alpha.1", "codex 1.0.0+build.5",
          "  codex-cli 0.177.3\n", "codex\t0.154.0+meta", "codex 0.154.1-rc.1", "codex 0.1540.0"}) {
        EXPECT_TRUE(isSupportedCodexVersion(std::string(supported))) << supported;
    }
    // A pre-release comes before its release, so 0.154.0-beta is too old. The rest fail on form:
    // the text must hold a name in lower case and three numbers and nothing more, with ASCII
    // digits that fit the number type and no empty pre-release after "-".
    for (const char* unsupported :
         {"codex-cli 0.154.0-beta", "codex 0.153.9", "Codex 0.200.0", "codex-cli", "",
          "codex 0.154", "codex-cli 0.177.3 extra", "codex-cli 0.177.3\nwarning", "codexcli 1.0.0",
          "codex 99999999999999999999.0.0", "codex 0.154.0-", "codex ١.٠.٠"}) {
        EXPECT_FALSE(isSupportedCodexVersion(std::string(unsupported))) << unsupported;
    }
    EXPECT_FALSE(isSupportedCodexVersion(std::nullopt));
}

TEST(RefusalForVersion, NamesTheVersionFoundOrWhatWasPrintedInItsPlace) {
    using Reason = CodexCandidateRefusal::Reason;
    struct Case {
        std::optional<std::string> output;
        Reason reason;
        QString found;
    };
    // For a version that is too old, the pre-release is kept and the build data dropped:
    // "0.154.0-beta+build.2" gives "0.154.0-beta". Blank output counts as no answer at all. Text
    // that can't be read as a version is quoted in its place, cut to 80 characters, as the 200
    // letters of the last case show.
    const std::vector<Case> cases = {
        {"codex-cli 0.153.4\n", Reason::tooOld, u"0.153.4"_s},
        {"codex 0.154.0-beta+build.2", Reason::tooOld, u"0.154.0-beta"_s},
        {"  codex-cli 0.9.10  ", Reason::tooOld, u"0.9.10"_s},
        {std::nullopt, Reason::noVersion, QString()},
        {" \n ", Reason::noVersion, QString()},
        {"Codex 0.200.0", Reason::unknownVersion, u"Codex 0.200.0"_s},
        {"codex-cli 0.177.3\nwarning", Reason::unknownVersion, u"codex-cli 0.177.3\nwarning"_s},
        {"codex 99999999999999999999.0.0", Reason::unknownVersion,
         u"codex 99999999999999999999.0.0"_s},
        {std::string(200, 'x'), Reason::unknownVersion, QString(80, u'x')},
    };
    const CodexExecutableCandidate candidate{u"/opt/codex/bin/codex"_s, Source::standalone};
    for (const Case& item : cases) {
        const CodexCandidateRefusal refusal = refusalForVersion(candidate, item.output);
        EXPECT_EQ(refusal.path, candidate.path);
        EXPECT_EQ(refusal.source, candidate.source);
        EXPECT_EQ(refusal.reason, item.reason) << item.output.value_or("(none)");
        EXPECT_EQ(refusal.found, item.found) << item.output.value_or("(none)");
    }
}

TEST(DescribeRefusal, SaysWhereWhatWasFoundAndWhatIsNeeded) {
    using Reason = CodexCandidateRefusal::Reason;
    struct Case {
        CodexCandidateRefusal refusal;
        QString line;
    };
    const QString path = u"C:\\Tools\\codex.exe"_s;
    // The variable is named just for a configured path, where it tells the user what to change.
    // Printed text has its line feeds and quotes escaped, so a refusal stays on one line. The last
    // two reasons don't mention the needed version, because no version was the cause.
    const std::vector<Case> cases = {
        {{path, Source::configured, Reason::tooOld, u"0.153.4"_s},
         u"Codex at C:\\Tools\\codex.exe (named by PELVARO_CODEX_EXECUTABLE) was refused: it is "
         "version 0.153.4; 0.154.0 or later is needed"_s},
        {{path, Source::standalone, Reason::tooOld, u"0.154.0-beta"_s},
         u"Codex at C:\\Tools\\codex.exe was refused: it is version 0.154.0-beta; 0.154.0 or "
         "later is needed"_s},
        {{path, Source::desktop, Reason::noVersion, {}},
         u"Codex at C:\\Tools\\codex.exe was refused: it gave no answer to --version; 0.154.0 "
         "or later is needed"_s},
        {{path, Source::bundled, Reason::unknownVersion, u"Codex 1.0\n\"x\""_s},
         u"Codex at C:\\Tools\\codex.exe was refused: for --version it printed "
         "\"Codex 1.0\\n\\\"x\\\"\", not a version; 0.154.0 or later is needed"_s},
        {{path, Source::configured, Reason::notNative, {}},
         u"Codex at C:\\Tools\\codex.exe (named by PELVARO_CODEX_EXECUTABLE) was refused: it is "
         "missing or not a native executable"_s},
        {{path, Source::standalone, Reason::outOfTime, {}},
         u"Codex at C:\\Tools\\codex.exe was refused: the search for Codex had run out of "
         "time"_s},
    };
    for (const Case& item : cases)
        EXPECT_EQ(describe(item.refusal), item.line);
}

TEST_F(WindowsDiscoveryTest, TheConfiguredPathComesFirstAlsoInDesktopOnlyMode) {
    exe(u"D:\\Codex\\codex.exe"_s);
    exe(local + u"\\OpenAI\\Codex\\bin\\1.0\\codex.exe"_s);
    setEnvironmentValue(environment, u"PELVARO_CODEX_EXECUTABLE"_s, u"D:\\Codex\\codex.exe"_s);
    // Desktop-only mode shuts out other sources but not the path the user has configured, so both
    // modes must give the same two candidates.
    for (bool desktopOnly : {false, true}) {
        const Candidates found = discover(desktopOnly);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0],
                  (CodexExecutableCandidate{u"D:\\Codex\\codex.exe"_s, Source::configured}));
        EXPECT_EQ(found[1].source, Source::desktop);
    }
}

TEST_F(WindowsDiscoveryTest, CodexAppVersionsComeNewestFirst) {
    // The files are added as 26.1, 26.3, 26.2, so the expected order can't come from the order of
    // adding. The folder without an executable gives nothing, and the file directly in `bin` is
    // left out though it has the latest time.
    const QString bin = local + u"\\OpenAI\\Codex\\bin"_s;
    exe(bin + u"\\26.1\\codex.exe"_s, at(100));
    exe(bin + u"\\26.3\\codex.exe"_s, at(300));
    exe(bin + u"\\26.2\\codex.exe"_s, at(200));
    fs.addFolder(bin + u"\\empty"_s);
    exe(bin + u"\\codex.exe"_s, at(999)); // not inside a version folder
    const Candidates expected = {{bin + u"\\26.3\\codex.exe"_s, Source::desktop},
                                 {bin + u"\\26.2\\codex.exe"_s, Source::desktop},
                                 {bin + u"\\26.1\\codex.exe"_s, Source::desktop}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, TheLastPathKeyWinsAndQuotedEntriesLoseTheirQuotes) {
    exe(u"C:\\First\\codex.exe"_s);
    exe(u"C:\\Second Tools\\codex.exe"_s);
    // Appending keeps both spellings in the list; C:\First would be found if the first key counted
    // or the two were joined.
    environment.emplace_back(u"Path"_s, u"C:\\First"_s);
    // Split at the semicolon, the first part is a pair of quotes with nothing in it and is
    // dropped. The second loses its outer spaces and its quotes, while the space inside the folder
    // name stays.
    environment.emplace_back(u"PATH"_s, u" \"\" ; \"C:\\Second Tools\" "_s);
    const Candidates expected = {{u"C:\\Second Tools\\codex.exe"_s, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, SearchPathEntriesThatAreNotAbsoluteAreSkipped) {
    // The process stands in C:\Work: each of these would find a codex.exe through it.
    exe(u"C:\\Work\\tools\\codex.exe"_s);
    exe(u"C:\\tools\\codex.exe"_s);
    exe(u"C:\\Work\\codex.exe"_s);
    exe(u"\\\\server\\share\\bin\\codex.exe"_s);
    // From C:\Work, "tools" and "C:tools" would lead to C:\Work\tools, "\tools" to C:\tools and
    // "." to C:\Work. A leading backslash without a drive is not absolute, whereas a share path
    // is.
    setPath(u"tools;\\tools;C:tools;.;\\\\server\\share\\bin"_s);
    const Candidates expected = {{u"\\\\server\\share\\bin\\codex.exe"_s, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, ScriptsAndShimsAreNeverCandidates) {
    // It holds a native image, so its name is what keeps it out.
    fs.addFile(roaming + u"\\npm\\codex.cmd"_s, images::pe());
    exe(profile + u"\\scoop\\shims\\codex.exe"_s);
    exe(profile + u"\\.volta\\bin\\codex.exe"_s);
    exe(u"C:\\Other\\codex.EXE"_s);
    exe(u"C:\\Other\\codex"_s);
    // The shim folders are written in another case here than on the tree, and must be recognised
    // all the same.
    setPath(roaming + u"\\npm;"_s + profile + u"\\scoop\\SHIMS;"_s + profile +
            u"\\.Volta\\Bin;C:\\Other"_s);
    // The name searched for is codex.exe, which meets codex.EXE because the fake tree ignores
    // case; the candidate carries the spelling searched for. The file without an extension isn't
    // listed.
    const Candidates expected = {{u"C:\\Other\\codex.exe"_s, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, ScoopShimsLeadToTheAppFolder) {
    const QString current = profile + u"\\scoop\\apps\\codex\\current"_s;
    exe(current + u"\\codex-x86_64-pc-windows-msvc.exe"_s);
    exe(u"D:\\Scoop\\apps\\codex\\current\\codex.exe"_s);
    exe(u"E:\\Apps\\apps\\codex\\current\\codex.exe"_s);
    environment.emplace_back(u"SCOOP"_s, u"D:\\Scoop"_s);
    // This shims folder doesn't exist on the tree: its path alone leads to the apps folder beside
    // it.
    setPath(u"E:\\Apps\\shims"_s);
    // The folder named by SCOOP comes first, then the one in the profile, then the one reached
    // through the search path. An executable named after the platform is accepted as well as
    // codex.exe.
    const Candidates expected = {
        {u"D:\\Scoop\\apps\\codex\\current\\codex.exe"_s, Source::standalone},
        {current + u"\\codex-x86_64-pc-windows-msvc.exe"_s, Source::standalone},
        {u"E:\\Apps\\apps\\codex\\current\\codex.exe"_s, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, OneExecutableReachedTwiceComesOnceAtItsFirstPlace) {
    const QString package =
        local + u"\\Microsoft\\WinGet\\Packages\\OpenAI.Codex_Microsoft.Winget.Source"_s;
    exe(package + u"\\codex-x86_64-pc-windows-msvc.exe"_s);
    fs.addLink(local + u"\\Microsoft\\WinGet\\Links\\codex.exe"_s,
               package + u"\\codex-x86_64-pc-windows-msvc.exe"_s);
    fs.addLink(u"C:\\Bin\\codex.exe"_s, package + u"\\codex-x86_64-pc-windows-msvc.exe"_s);
    setPath(u"C:\\Bin"_s);
    // Three ways lead to one file: the link in Links, the package itself and the link in C:\Bin.
    // The candidate keeps the path by which it was first reached and is not replaced by the link's
    // target.
    const Candidates expected = {
        {local + u"\\Microsoft\\WinGet\\Links\\codex.exe"_s, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, DesktopOnlyModeYieldsNothingElse) {
    exe(local + u"\\OpenAI\\Codex\\bin\\1.0\\codex.exe"_s);
    exe(local + u"\\Microsoft\\WinGet\\Links\\codex.exe"_s);
    exe(u"C:\\Bin\\codex.exe"_s);
    exe(roaming +
        u"\\npm\\node_modules\\@openai\\codex\\vendor\\x86_64-pc-windows-msvc\\bin\\codex.exe"_s);
    exe(bundled + u"\\x86_64-pc-windows-msvc\\bin\\codex.exe"_s);
    setPath(u"C:\\Bin"_s);
    const Candidates expected = {
        {local + u"\\OpenAI\\Codex\\bin\\1.0\\codex.exe"_s, Source::desktop}};
    EXPECT_EQ(discover(true), expected);
    // The same tree gives all five executables without the restriction, which shows that the mode
    // left the other four out, not the layout.
    EXPECT_EQ(discover(false).size(), 5u);
}

TEST_F(WindowsDiscoveryTest, PackageFoldersAreSearchedAfterTheListInTheirOrder) {
    const QString triple = u"x86_64-pc-windows-msvc"_s;
    // npm under APPDATA, with the platform package nested inside the package folder.
    const QString npm = roaming + u"\\npm\\node_modules\\@openai\\codex"_s;
    exe(npm + u"\\node_modules\\@openai\\codex-win32-x64\\vendor\\"_s + triple +
        u"\\bin\\codex.exe"_s);
    // npm prefix, with the platform package beside the package folder.
    environment.emplace_back(u"npm_config_prefix"_s, u"D:\\npm"_s);
    // Here the executable lies in a folder named `codex` under the platform's name, where the
    // others use `bin`; both forms are searched.
    exe(u"D:\\npm\\node_modules\\@openai\\codex-win32-x64\\vendor\\"_s + triple +
        u"\\codex\\codex.exe"_s);
    // Bun, with the vendor folder inside the package folder.
    exe(profile + u"\\.bun\\install\\global\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
        u"\\bin\\codex.exe"_s);
    // pnpm stores in numbered folders only.
    environment.emplace_back(u"PNPM_HOME"_s, u"D:\\pnpm"_s);
    exe(u"D:\\pnpm\\global\\5\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
        u"\\bin\\codex.exe"_s);
    // The folder's name is not a number, so this file must be missing from the expected list.
    exe(u"D:\\pnpm\\global\\beta\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
        u"\\bin\\codex.exe"_s);
    // A search-path folder of a node installation.
    exe(u"E:\\node\\lib\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
        u"\\bin\\codex.exe"_s);
    exe(u"C:\\Bin\\codex.exe"_s);
    exe(bundled + u"\\"_s + triple + u"\\bin\\codex.exe"_s);
    setPath(u"E:\\node\\bin;C:\\Bin"_s);

    // C:\Bin is last on the search path and yet comes first, as direct hits there go before
    // package folders. E:\node\bin holds no executable itself but leads to the packages under
    // E:\node\lib, after the folders known from variables and the profile. The bundled copy ends
    // the list.
    const Candidates expected = {
        {u"C:\\Bin\\codex.exe"_s, Source::standalone},
        {npm + u"\\node_modules\\@openai\\codex-win32-x64\\vendor\\"_s + triple +
             u"\\bin\\codex.exe"_s,
         Source::standalone},
        {u"D:\\npm\\node_modules\\@openai\\codex-win32-x64\\vendor\\"_s + triple +
             u"\\codex\\codex.exe"_s,
         Source::standalone},
        {profile + u"\\.bun\\install\\global\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
             u"\\bin\\codex.exe"_s,
         Source::standalone},
        {u"D:\\pnpm\\global\\5\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
             u"\\bin\\codex.exe"_s,
         Source::standalone},
        {u"E:\\node\\lib\\node_modules\\@openai\\codex\\vendor\\"_s + triple +
             u"\\bin\\codex.exe"_s,
         Source::standalone},
        {bundled + u"\\"_s + triple + u"\\bin\\codex.exe"_s, Source::bundled}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, VoltaLaunchersAreSkippedButItsImageIsFound) {
    const QString image = u"D:\\volta\\tools\\image\\packages\\@openai\\codex"_s;
    const QString vendor = u"\\vendor\\x86_64-pc-windows-msvc\\bin\\codex.exe"_s;
    environment.emplace_back(u"VOLTA_HOME"_s, u"D:\\volta"_s);
    exe(u"D:\\volta\\bin\\codex.exe"_s);
    exe(image + u"\\node_modules\\@openai\\codex"_s + vendor);
    // A Volta home known only from the search path.
    const QString other = u"E:\\tools\\tools\\image\\packages\\@openai\\codex"_s;
    // No variable but PATH mentions E:\tools, and still this launcher must be left out and the
    // image below E:\tools\tools be found.
    exe(u"E:\\tools\\bin\\codex.exe"_s);
    exe(other + u"\\lib\\node_modules\\@openai\\codex"_s + vendor);
    setPath(u"D:\\volta\\bin;E:\\tools\\bin"_s);
    // The two images differ in form: packages may lie in node_modules directly or under lib.
    const Candidates expected = {
        {image + u"\\node_modules\\@openai\\codex"_s + vendor, Source::standalone},
        {other + u"\\lib\\node_modules\\@openai\\codex"_s + vendor, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(WindowsDiscoveryTest, LinkedPackageFoldersAreFollowed) {
    // The package folder is a link into a store whose platform package lies beside its target.
    fs.addLink(roaming + u"\\npm\\node_modules\\@openai\\codex"_s, u"F:\\store\\@openai\\codex"_s);
    fs.addFolder(u"F:\\store\\@openai\\codex"_s);
    exe(u"F:\\store\\@openai\\codex-win32-arm64\\vendor\\aarch64-pc-windows-msvc\\bin\\codex.exe"_s);
    const Candidates expected = {
        {u"F:\\store\\@openai\\codex-win32-arm64\\vendor\\aarch64-pc-windows-msvc\\bin\\codex.exe"_s,
         Source::standalone}};
    // The platform package is looked for beside the link's target, since nothing lies beside the
    // link itself. Its name and vendor folder depend on the architecture, so a search for x64 on
    // the same tree finds nothing.
    EXPECT_EQ(drain(stream(false, CodexArchitecture::arm64)), expected);
    EXPECT_TRUE(drain(stream(false, CodexArchitecture::x64)).empty());
}

TEST_F(WindowsDiscoveryTest, CandidatesAreCheckedOnlyWhenAskedFor) {
    exe(local + u"\\OpenAI\\Codex\\bin\\1.0\\codex.exe"_s);
    exe(u"C:\\Bin\\codex.exe"_s);
    exe(bundled + u"\\x86_64-pc-windows-msvc\\bin\\codex.exe"_s);
    setPath(u"C:\\Bin"_s);
    CodexCandidateStream candidates = stream();
    // Making the stream touches no file. From here on, the counts show that each step does its
    // work when asked: one file opened for the desktop app, then one more for C:\Bin.
    EXPECT_EQ(fs.operations(), 0);
    ASSERT_TRUE(candidates.next());
    EXPECT_EQ(fs.opens(), 1);
    ASSERT_TRUE(candidates.next());
    EXPECT_EQ(fs.opens(), 2);
    // The package folders are still unsearched at this point. The third call has to go through
    // them before it reaches the bundled copy, so the count must rise.
    const int beforePackages = fs.operations();
    auto last = candidates.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->source, Source::bundled);
    EXPECT_GT(fs.operations(), beforePackages);
    EXPECT_FALSE(candidates.next());
    // Files opened to check their content must be closed again once the stream has ended.
    EXPECT_EQ(fs.openFiles(), 0);
}

TEST_F(WindowsDiscoveryTest, AFailingFolderEndsOnlyItsOwnStep) {
    const QString packages = local + u"\\Microsoft\\WinGet\\Packages"_s;
    exe(packages + u"\\OpenAI.Codex\\codex.exe"_s);
    exe(local + u"\\OpenAI\\Codex\\bin\\1.0\\codex.exe"_s);
    exe(u"C:\\Bin\\codex.exe"_s);
    setPath(u"C:\\Bin"_s);
    // Two steps are broken, the WinGet packages and the single desktop version. Neither executable
    // is listed, and the walk must still get to C:\Bin.
    fs.failOn(packages);
    fs.failOn(local + u"\\OpenAI\\Codex\\bin\\1.0"_s);
    const Candidates expected = {{u"C:\\Bin\\codex.exe"_s, Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

namespace {

// A file system that breaks in a way that is not a file-system failure.
class Exploding final : public platform::FileSystem {
public:
    // Every operation throws the same error, so the test doesn't depend on which one the walk
    // calls first.
    platform::EntryType entryType(const QString&) const override { throw std::logic_error("x"); }
    platform::EntryType targetType(const QString&) const override { throw std::logic_error("x"); }
    QString canonicalPath(const QString&) const override { throw std::logic_error("x"); }
    platform::FileTime modificationTime(const QString&) const override {
        throw std::logic_error("x");
    }
    std::vector<platform::FolderEntry> listFolder(const QString&) const override {
        throw std::logic_error("x");
    }
    std::unique_ptr<platform::OpenFile> openForReading(const QString&) const override {
        throw std::logic_error("x");
    }
};

} // namespace

TEST_F(WindowsDiscoveryTest, OtherFailuresEndTheStream) {
    Exploding exploding;
    CodexCandidateStream candidates = discoverNativeCodexCandidates(
        false, environment, windowsCodexSearchLayout(CodexArchitecture::x64, bundled), exploding);
    // A file-system failure ends one step, but any other exception reaches the caller. The stream
    // is finished after that: the next call returns nothing and doesn't throw again.
    EXPECT_THROW(candidates.next(), std::logic_error);
    EXPECT_FALSE(candidates.next());
}

// ---- The same walk over this machine's folders ----

namespace {

class LinuxDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The temporary folder may itself be reached through a link. Resolving it here keeps the
        // comparison by prefix in discover() valid for resolved paths.
        root = QDir(m_dir.path()).canonicalPath();
        // HOME is the one variable set, so the search path of the machine running the tests plays
        // no part until a test adds its own.
        environment = {{u"HOME"_s, root + u"/home"_s}};
    }

    // A failed assertion in this helper returns from the helper alone; the test goes on but is
    // marked as failed.
    void file(const QString& relative, const QByteArray& bytes) {
        const QString path = root + u'/' + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    void elf(const QString& relative) { file(relative, images::elf()); }
    void link(const QString& relative, const QString& target) {
        const QString path = root + u'/' + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        // The target is stored as given, so a relative one counts from the folder of the link, not
        // from `root`.
        ASSERT_TRUE(QFile::link(target, path));
    }
    QString at(const QString& relative) const { return root + u'/' + relative; }

    // Only what lies in this test's folder: the machine's own prefixes are searched too.
    Candidates discover() {
        Candidates found;
        for (const auto& candidate : drain(discoverNativeCodexCandidates(
                 false, environment,
                 linuxCodexSearchLayout(CodexArchitecture::x64, at(u"app/resources/codex"_s))))) {
            // The slash is part of the prefix, so with a root of /tmp/a a file in /tmp/ab isn't
            // taken for one of ours.
            if (candidate.path.startsWith(root + u'/'))
                found.push_back(candidate);
        }
        return found;
    }

    QTemporaryDir m_dir;
    QString root;
    CodexEnvironment environment;
};

// The architecture is fixed to x64 to fit the layout that discover() asks for, whatever machine
// runs the tests.
const QString kVendor = u"vendor/x86_64-unknown-linux-musl/bin/codex"_s;

} // namespace

TEST_F(LinuxDiscoveryTest, AnNpmLauncherOnTheSearchPathLeadsToItsNativeBinary) {
    file(u"project/node_modules/@openai/codex/bin/codex.js"_s, "#!/usr/bin/env node\n");
    elf(u"project/node_modules/@openai/codex-linux-x64/"_s + kVendor);
    // The search path leads to this link, the link to codex.js, and that script to the package
    // folder it lies in. The script is no native executable, so the candidate is the binary in the
    // platform package beside that folder.
    link(u"project/node_modules/.bin/codex"_s, u"../@openai/codex/bin/codex.js"_s);
    environment.emplace_back(u"PATH"_s, at(u"project/node_modules/.bin"_s) + u":/nonexistent"_s);
    const Candidates expected = {
        {at(u"project/node_modules/@openai/codex-linux-x64/"_s + kVendor), Source::standalone}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(LinuxDiscoveryTest, SearchPathPrefixesAndTheBundledCopyInOrder) {
    elf(u"bin/codex"_s);
    // It is first on the search path and has the right name, but it is a script, so the search
    // must go on to bin/codex.
    file(u"scripts/codex"_s, "#!/bin/sh\nexec codex \"$@\"\n");
    // This leads to the file already found in `bin`, so it must not add a second candidate.
    link(u"linked/codex"_s, at(u"bin/codex"_s));
    elf(u"prefix/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/"_s + kVendor);
    elf(u"home/.npm-global/lib/node_modules/@openai/codex-linux-x64/"_s + kVendor);
    elf(u"app/resources/codex/x86_64-unknown-linux-musl/bin/codex"_s);
    environment.emplace_back(u"NPM_CONFIG_PREFIX"_s, at(u"prefix"_s));
    environment.emplace_back(u"PATH"_s,
                             at(u"scripts"_s) + u':' + at(u"bin"_s) + u':' + at(u"linked"_s));
    // The search path comes first, then the prefix from NPM_CONFIG_PREFIX, then the one in the
    // home folder, and the bundled copy last, although PATH was added after the prefix variable.
    const Candidates expected = {
        {at(u"bin/codex"_s), Source::standalone},
        {at(u"prefix/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/"_s +
            kVendor),
         Source::standalone},
        {at(u"home/.npm-global/lib/node_modules/@openai/codex-linux-x64/"_s + kVendor),
         Source::standalone},
        {at(u"app/resources/codex/x86_64-unknown-linux-musl/bin/codex"_s), Source::bundled}};
    EXPECT_EQ(discover(), expected);
}

TEST_F(LinuxDiscoveryTest, RelativeAndEmptySearchPathEntriesAreSkipped) {
    // An empty entry means the current folder to a POSIX shell.
    elf(u"work/codex"_s);
    elf(u"work/tools/codex"_s);
    const QString previous = QDir::currentPath();
    // The current folder belongs to the whole process. It is put back before the result is
    // checked, so a failure can't leave later tests in a folder that is about to be removed.
    ASSERT_TRUE(QDir::setCurrent(at(u"work"_s)));
    // Split at the colons, this gives empty entries at the start and the end, "." and "tools".
    environment.emplace_back(u"PATH"_s, u":.:tools::"_s);
    const Candidates found = discover();
    QDir::setCurrent(previous);
    EXPECT_TRUE(found.empty());
}

TEST_F(LinuxDiscoveryTest, TheConfiguredPathIsTakenAsGiven) {
    // The file isn't called codex: a configured path names the executable itself, so the usual
    // name isn't required.
    elf(u"custom/codex-build"_s);
    environment.emplace_back(u"PELVARO_CODEX_EXECUTABLE"_s, at(u"custom/codex-build"_s));
    const Candidates expected = {{at(u"custom/codex-build"_s), Source::configured}};
    EXPECT_EQ(discover(), expected);
}

TEST(DefaultBundledCodexDirectory, LiesBesideTheProgram) {
    // applicationDirPath() needs a QCoreApplication, so the test relies on the test program having
    // made one.
    EXPECT_EQ(defaultBundledCodexDirectory(),
              QCoreApplication::applicationDirPath() + u"/resources/codex"_s);
}
