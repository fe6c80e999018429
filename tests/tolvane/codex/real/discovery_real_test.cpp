// Discovery, the native check and the version probe against the Codex CLI that the set-up
// script installs under .deps/codex.
#include "testing/test_main/await.h"
#include "tolvane/codex/codex_executable.h"
#include "tolvane/codex/native_executable.h"
#include "tolvane/codex/native_probe.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tolvane::codex;
using testing_support::await;

namespace {

const QString kDeps = QStringLiteral(PELVARO_SOURCE_DIR) + u"/.deps/codex"_s;
const QString kBinary = kDeps + u"/node_modules/@openai/codex-linux-x64/vendor/"
                                u"x86_64-unknown-linux-musl/bin/codex"_s;

class RealCodexDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(kBinary))
            << "the Codex CLI is not installed; run scripts/setup";
        ASSERT_TRUE(m_home.isValid());
    }

    // Only the npm launcher folder on the search path, and an empty home.
    CodexEnvironment environment() const {
        return {{u"PATH"_s, kDeps + u"/node_modules/.bin"_s}, {u"HOME"_s, m_home.path()}};
    }

    QTemporaryDir m_home;
};

} // namespace

TEST_F(RealCodexDiscovery, FindsTheInstalledBinaryThroughTheNpmLauncher) {
    CodexCandidateStream candidates = discoverNativeCodexCandidates(false, environment());
    const auto first = candidates.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source, CodexExecutableSource::standalone);
    EXPECT_EQ(QFileInfo(first->path).canonicalFilePath(), QFileInfo(kBinary).canonicalFilePath());

    // The launcher itself is a script and never comes.
    while (auto later = candidates.next())
        EXPECT_NE(QFileInfo(later->path).fileName(), u"codex.js"_s);
}

TEST_F(RealCodexDiscovery, TheInstalledBinaryPassesTheCheckAndReportsASupportedVersion) {
    const auto resolved = nativeExecutablePath(kBinary);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, QFileInfo(kBinary).canonicalFilePath());
    EXPECT_FALSE(nativeExecutablePath(kDeps + u"/node_modules/.bin/codex"_s));

    const auto version =
        await(runNativeProbe(kBinary, {u"--version"_s}, environment(), std::nullopt, 65536, 10s));
    ASSERT_TRUE(version);
    EXPECT_TRUE(isSupportedCodexVersion(version)) << *version;
}
