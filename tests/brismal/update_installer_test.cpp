/*
 * Runs the preparation of an installer with small shell scripts as the helper and checks how it
 * ends. A script and the preparation talk through files in one temporary folder: the script writes
 * phase, ready or failed, and the preparation leaves cancelled there when it fails. outcomeOf
 * turns the finished task into an optional failure that the tests compare. The last tests need no
 * process: they check the exception's text and the path chosen for a PowerShell script.
 */
#include "brismal/updates/update_installer.h"

#include "platform/hashes.h"
#include "update_fixture.h"

#include <csignal>
#include <optional>

using brismal::DesktopInstallerException;
using brismal::DesktopInstallerFailure;
using brismal::DesktopInstallerPhase;
using brismal::prepareDesktopInstaller;
using brismal_tests::readFile;
using brismal_tests::writeFile;
using testing_support::await;
using namespace std::chrono_literals;

namespace {

// What a preparation ended with: none for success.
std::optional<DesktopInstallerFailure> outcomeOf(QCoro::Task<void> preparing) {
    // Only the installer's own exception becomes a value; anything else passes through and fails
    // the test.
    try {
        await(std::move(preparing));
    } catch (const DesktopInstallerException& error) {
        return error.failure();
    }
    return std::nullopt;
}

class UpdateInstallerTest : public ::testing::Test {
protected:
    QString folder() const { return m_dir.path(); }
    QString path(const char* name) const {
        return QDir(folder()).filePath(QString::fromLatin1(name));
    }

    // Runs `script` with /bin/sh in the install folder as the helper.
    QCoro::Task<void> prepareWithShell(const QByteArray& script,
                                       brismal::DesktopInstallerOptions options = {}) {
        // The script must be on disk before the shell is told to run it, and the bare names it
        // uses, such as phase, land in this same folder.
        writeFile(path("helper.sh"), script);
        return prepareDesktopInstaller(
            {path("helper.sh")}, QStringLiteral("/bin/sh"),
            [this](DesktopInstallerPhase phase) { phases.push_back(phase); }, folder(), options);
    }

    std::vector<DesktopInstallerPhase> phases;

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(UpdateInstallerTest, PhasesAreReportedOnceAndAReadyHelperIsLeftRunning) {
    const std::optional<DesktopInstallerFailure> outcome = outcomeOf(prepareWithShell(R"(
echo $$ > pid
printf 'extracting\n' > phase
sleep 0.3
printf '  waiting  ' > phase
sleep 0.3
touch ready
sleep 30
)"));
    EXPECT_EQ(outcome, std::nullopt);
    // The script ended one word with a newline and padded the other with spaces, so this also
    // shows that surrounding white space is ignored; each word stood for 0.3 s and still counts
    // once.
    EXPECT_EQ(phases,
              (std::vector{DesktopInstallerPhase::extracting, DesktopInstallerPhase::waiting}));
    EXPECT_FALSE(QFile::exists(path("cancelled")));
    const qint64 helper = readFile(path("pid")).trimmed().toLongLong();
    // The process object is gone; the helper must outlive it, as it will outlive the program.
    testing_support::spinFor(200ms);
    EXPECT_TRUE(brismal_tests::processRuns(helper));
    ::kill(static_cast<pid_t>(helper), SIGKILL);
}

TEST_F(UpdateInstallerTest, EachWayAHelperFailsIsNamedAndCancelled) {
    struct Case {
        const char* name;
        QByteArray script;
        DesktopInstallerFailure expected;
        // Short only where the time-out is the point: a busy machine may take a while to start
        // a shell.
        std::chrono::milliseconds budget = 20s;
        // A file the helper's own child writes after the outcome, awaited before the next case.
        const char* writtenLate = nullptr;
    };
    // In the second row both files exist, and failed outweighs ready. In the fourth, $$ inside the
    // background subshell is still the outer shell's pid, so kill -0 succeeds until that shell is
    // reaped; the redirections keep the child from holding the helper's output open. The last
    // helper sleeps 30 s against a budget of 600 ms, so it can only time out.
    const std::vector<Case> cases = {
        {"writes failed", "printf verifying > phase; touch failed; sleep 30",
         DesktopInstallerFailure::helperFailed},
        {"fails after ready", "touch ready failed; sleep 30",
         DesktopInstallerFailure::helperFailed},
        {"ends before ready", "printf verifying > phase; exit 0",
         DesktopInstallerFailure::helperExited},
        // "ready" shows only once the helper has been reaped, so the outcome does not hang on
        // whether its end is noticed before its last file.
        {"ends as it writes ready",
         "( while kill -0 $$ 2>/dev/null; do sleep 0.02; done; touch ready ) "
         "</dev/null >/dev/null 2>&1 & exit 0",
         DesktopInstallerFailure::helperExited, 20s, "ready"},
        {"says nothing", "sleep 30", DesktopInstallerFailure::timeout, 600ms},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The cases share one folder: a failed or ready left by the previous row would decide the
        // next one.
        for (const char* name : {"phase", "ready", "failed", "cancelled"})
            QFile::remove(path(name));
        EXPECT_EQ(outcomeOf(prepareWithShell(item.script, {.budget = item.budget})), item.expected);
        EXPECT_EQ(readFile(path("cancelled")), "cancelled");
        // Without this wait the late ready could appear during the next row and be taken as that
        // helper's success.
        if (item.writtenLate) {
            EXPECT_TRUE(testing_support::spinUntil(
                [&] { return QFile::exists(path(item.writtenLate)); }, 20s));
        }
    }
}

TEST_F(UpdateInstallerTest, AHelperThatCannotStartIsALaunchFailure) {
    const auto outcome = outcomeOf(prepareDesktopInstaller(
        {}, QDir(folder()).filePath(QStringLiteral("no-such-powershell.exe")), {}, folder()));
    EXPECT_EQ(outcome, DesktopInstallerFailure::launch);
    // The mark is written even though no helper ever ran to read it.
    EXPECT_EQ(readFile(path("cancelled")), "cancelled");
}

TEST(DesktopInstallerException, NamesItsFailure) {
    EXPECT_STREQ(DesktopInstallerException(DesktopInstallerFailure::helperExited).what(),
                 "Desktop installer preparation failed: helperExited");
}

TEST(PowerShellFileArgument, AFolderWithBracketsIsNamedByItsShortForm) {
    struct Case {
        const char* name;
        QString folder;
        std::optional<QString> shortForm;
        QString expected;
    };
    // PowerShell can treat square brackets in a path as a wildcard pattern, which is why they call
    // for a short form. For example /home/a]b/install-1 becomes /home/AB~1/install-1 and then gets
    // /install.ps1 appended. With no short form, or one that still has brackets, the path stays
    // the folder's own. The first row's /unused would show up in the result if it were used.
    const std::vector<Case> cases = {
        {"plain", QStringLiteral("/data/updates/install-1"), QStringLiteral("/unused"),
         QStringLiteral("/data/updates/install-1/install.ps1")},
        {"brackets", QStringLiteral("/home/Ann [work]/updates/install-1"),
         QStringLiteral("/home/ANNWOR~1/updates/install-1"),
         QStringLiteral("/home/ANNWOR~1/updates/install-1/install.ps1")},
        {"a closing bracket alone", QStringLiteral("/home/a]b/install-1"),
         QStringLiteral("/home/AB~1/install-1"),
         QStringLiteral("/home/AB~1/install-1/install.ps1")},
        {"no short names", QStringLiteral("/home/Ann [work]/install-1"), std::nullopt,
         QStringLiteral("/home/Ann [work]/install-1/install.ps1")},
        {"a short form with brackets", QStringLiteral("/home/Ann [work]/install-1"),
         QStringLiteral("/home/Ann [work]/install-1"),
         QStringLiteral("/home/Ann [work]/install-1/install.ps1")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::vector<QString> asked;
        const auto shortForm = [&](const QString& path) {
            asked.push_back(path);
            return item.shortForm;
        };
        EXPECT_EQ(
            brismal::powerShellFileArgument(item.folder, QStringLiteral("install.ps1"), shortForm)
                .toStdString(),
            item.expected.toStdString());
        // Only a folder with brackets is looked up, and the folder, which exists by then.
        const bool brackets =
            item.folder.contains(QLatin1Char('[')) || item.folder.contains(QLatin1Char(']'));
        // Comparing the whole list also catches a second lookup of the same folder.
        EXPECT_EQ(asked, brackets ? std::vector<QString>{item.folder} : std::vector<QString>{});
    }
}
