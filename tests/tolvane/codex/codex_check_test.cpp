/*
 * Runs the check program as a separate process against a scripted Codex and judges it by its exit
 * code and standard error. check() writes the scenario into the fixture's folder, starts the
 * program with an environment built from nothing, and hands back both results. The tests then pick
 * out the lines that name a given path or a refusal.
 */
#include "tests/tolvane/codex/codex_rpc_fixture.h"

#include <QProcess>

using namespace codex_rpc_testing;

namespace {

struct CheckRun {
    int exitCode = -1;
    QString errorOutput;
};

// The check tool run as a user runs it, in an environment of the fixture's alone.
class CodexCheckTest : public FakeCodexFixture {
protected:
    CheckRun check(const fake::Scenario& scenario) {
        // It starts empty, so no variable of the test's own process reaches the tool.
        QProcessEnvironment environment;
        for (const auto& [name, value] :
             fake::clientEnvironment(m_codexPath, scenario.write(m_folder.path()), path("empty")))
            environment.insert(name, value);
        // Set after the loop, so it wins over a HOME from the fixture. Installations in the real
        // home folder stay out of the search.
        environment.insert(QStringLiteral("HOME"), path("empty"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(PELVARO_CODEX_CHECK), {});
        EXPECT_TRUE(process.waitForFinished(60'000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    }
};

} // namespace

TEST_F(CodexCheckTest, AnOldCodexIsNamedWithTheVersionFoundAndTheVersionNeeded) {
    const CheckRun run = check(fake::Scenario().version({{"text", "codex-cli 0.153.4"}}));
    EXPECT_EQ(run.exitCode, 1);
    const QStringList lines = run.errorOutput.split(u'\n', Qt::SkipEmptyParts);
    const QStringList named = lines.filter(m_codexPath);
    // Exactly one line may hold the path, so the refusal is neither missing nor reported twice;
    // the parts looked for below must all stand in that line.
    ASSERT_EQ(named.size(), 1) << run.errorOutput.toStdString();
    for (const char* part : {"PELVARO_CODEX_EXECUTABLE", "0.153.4", "0.154.0 or later"})
        EXPECT_TRUE(named.front().contains(QString::fromUtf8(part))) << named.front().toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("The Codex link failed: codex_unavailable")))
        << run.errorOutput.toStdString();
}

TEST_F(CodexCheckTest, AnOldConfiguredCodexIsNamedAlsoWhenTheOneOnPathServes) {
    const QString second = fake::installAs(path("empty"));
    // The one perStart entry makes one start report 0.150.0. The refusal must name m_codexPath, so
    // that start is the configured copy's, and exit code 0 shows that the search went on to a
    // usable one.
    const CheckRun run =
        check(fake::Scenario()
                  .startsFile(startsPath())
                  .perStart(json::array{json::object{{"version", {{"text", "codex 0.150.0"}}}}}));
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
    const QStringList lines = run.errorOutput.split(u'\n', Qt::SkipEmptyParts);
    const QStringList refused = lines.filter(QStringLiteral("refused"));
    ASSERT_EQ(refused.size(), 1) << run.errorOutput.toStdString();
    EXPECT_TRUE(refused.front().contains(m_codexPath)) << refused.front().toStdString();
    EXPECT_TRUE(refused.front().contains(QStringLiteral("0.150.0")))
        << refused.front().toStdString();
    EXPECT_FALSE(refused.front().contains(second)) << refused.front().toStdString();
}
