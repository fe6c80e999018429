/*
 * Follows an update from the first check to the install hand-off, through the real DesktopUpdates,
 * the notice and the dialog. The fixture sets up an installation of 2.1.0 and a local service
 * offering 2.2.0, so a check finds something newer unless a test publishes another release. Tests
 * move the state either by awaiting calls on the updates or by pressing the dialog's buttons, then
 * compare a snapshot of its widgets. The updates object belongs to the fixture and not to the
 * dialog, which is why a download can go on after the dialog closes. Quitting is only counted, so
 * the state after a hand-off can still be read.
 */
#include "brismal/screens/update_dialog.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/desktop_updates_notice.h"
#include "platform/text.h"
#include "tests/brismal/update_fixture.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

using brismal::DesktopUpdateDialog;
using brismal::DesktopUpdates;
using brismal::DesktopUpdatesOptions;
using brismal_tests::StandInApplication;
using testing_support::await;
using testing_support::spinUntil;
using testing_update_service::ArchiveMode;
using testing_update_service::PublishedRelease;
using testing_update_service::UpdateServiceStandIn;
namespace texts = brismal::desktop_texts;
using platform::toQString;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

PublishedRelease release(std::string version, std::int64_t build) {
    // Only version and build differ between releases made here. Against the installed build
    // 2026100904, build 2026120101 is newer, while publishing 2026100904 again offers nothing to
    // install.
    return {.versionName = std::move(version),
            .versionCode = build,
            .notes = "修复了连接问题",
            // Large enough to arrive in many pieces.
            .archive = brismal_tests::zipOf(
                {{.name = "data/app.txt", .content = std::string(40'000, 'n')}})};
}

// What the update dialog shows, read off its widgets.
struct DialogView {
    QString primary;
    bool primaryEnabled;
    // Tells whether the spinner is shown, not whether it is moving.
    bool spinning;
    QString secondary;
    bool secondaryEnabled;
    QString closeTip;
    bool closeEnabled;
    // This and the other label texts below are empty while their label is hidden, so an empty
    // value stands for "not shown".
    QString release;
    QString current;
    QString notes;
    QString message;
    bool progressShown;
    // Read from the bar's maximum: a QProgressBar whose range is 0 to 0 shows a busy bar without a
    // position.
    bool indeterminate;
    QString progressLabel;
    QString percent;
    bool revealShown;
};

class UpdateDialogTest : public ::testing::Test {
protected:
    UpdateDialogTest() {
        // Published before the updates exist, so the very first check already finds 2.2.0; tests
        // that want another answer publish again before they check.
        service.publish(release("2.2.0", 2026120101));
        // This file gives the installed version: the dialog's "2.1.0 (2026100904)" is its
        // versionName and versionCode.
        brismal_tests::writeFile(
            QDir(m_dir.filePath(QStringLiteral("installation")))
                .filePath(QStringLiteral("pelvaro-release.json")),
            R"({"platform":"windows","versionCode":2026100904,"versionName":"2.1.0"})");
        DesktopUpdatesOptions options;
        // Pieces of 1024 bytes make the progress move in small steps, so the listener in the
        // download test gets to see values between 0 and 1.
        options.client = {.endpoints = service.endpoints(),
                          .files = {.host = UpdateServiceStandIn::host(), .port = service.port()},
                          .tls = brismal_tests::updateTls().trusting(),
                          .pieceBytes = 1024};
        options.updatesFolder = m_dir.filePath(QStringLiteral("updates"));
        options.installationFolder = m_dir.filePath(QStringLiteral("installation"));
        options.processId = application.pid();
        updates = DesktopUpdates::create(options);
    }
    // Runs before the members are destroyed, so the updates are disposed of while the service and
    // a dialog left open on the page still exist.
    ~UpdateDialogTest() override { updates->dispose(); }

    // Opens the dialog as the home page does; its quit action is counted and answered at once.
    DesktopUpdateDialog* open() {
        // The future is done once the dialog has closed. A second open() replaces it, so it tells
        // about the latest dialog only.
        closed = brismal::showDesktopUpdateDialog(
            &page,
            [this] {
                ++quits;
                return platform::completedFuture();
            },
            updates);
        return shownDialog();
    }

    // The dialog over the page, if one is there (its class declares no meta-object of its own).
    DesktopUpdateDialog* shownDialog() {
        return static_cast<DesktopUpdateDialog*>(
            page.findChild<QDialog*>(QStringLiteral("update-dialog")));
    }

    // Takes the parent widget, so it also serves the notice and the confirmation. A missing part
    // is recorded as a failure and returned as null.
    template <typename W> static W* part(QWidget* dialog, const char* name) {
        auto* found = dialog->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    static DialogView view(QWidget* dialog) {
        auto* progress = part<QProgressBar>(dialog, "update-progress");
        // Visibility is asked relative to the dialog, so the text does not depend on whether the
        // dialog itself is on screen.
        const auto shownText = [dialog](const char* name) {
            auto* label = part<QLabel>(dialog, name);
            return label->isVisibleTo(dialog) ? label->text() : QString();
        };
        return {
            .primary = part<QLabel>(dialog, "update-primary-label")->text(),
            .primaryEnabled = part<QPushButton>(dialog, "update-primary")->isEnabled(),
            .spinning = part<QWidget>(dialog, "update-spinner")->isVisibleTo(dialog),
            .secondary = part<QPushButton>(dialog, "update-secondary")->text(),
            .secondaryEnabled = part<QPushButton>(dialog, "update-secondary")->isEnabled(),
            .closeTip = part<QToolButton>(dialog, "update-close")->toolTip(),
            .closeEnabled = part<QToolButton>(dialog, "update-close")->isEnabled(),
            .release = shownText("update-release"),
            .current = shownText("update-current"),
            .notes = shownText("update-notes"),
            .message = shownText("update-message"),
            .progressShown = progress->isVisibleTo(dialog),
            .indeterminate = progress->maximum() == 0,
            .progressLabel = progress->accessibleName(),
            .percent = shownText("update-percent"),
            .revealShown = part<QPushButton>(dialog, "update-reveal")->isVisibleTo(dialog),
        };
    }

    static void press(QWidget* dialog, const char* name) {
        // click() does nothing on a disabled button, so pressing one has the same effect as a
        // user's try. It finds QPushButtons only; the close control is a QToolButton.
        part<QPushButton>(dialog, name)->click();
    }

    // With the archive downloaded, presses "重启安装" in a new dialog: the question is asked.
    void askToInstall(DesktopUpdateDialog*& dialog, QDialog*& confirmation) {
        // Both steps end before the dialog opens, so its primary button already stands for the
        // install when it is pressed.
        await(updates->initialize());
        await(updates->download());
        dialog = open();
        press(dialog, "update-primary");
        confirmation = dialog->findChild<QDialog*>(QStringLiteral("confirmation"));
        // A failed ASSERT leaves only this function. That is why the results go out through
        // reference parameters and callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(confirmation, nullptr);
    }

    UpdateServiceStandIn service{brismal_tests::updateTls().server(true)};
    StandInApplication application;
    std::shared_ptr<DesktopUpdates> updates;
    QWidget page;
    // Starts out done, so it can be asked before a dialog was ever opened.
    platform::Future<void> closed = platform::completedFuture();
    int quits = 0;

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(UpdateDialogTest, TheNoticeShowsOnlyWhileANewerReleaseIsKnown) {
    int opened = 0;
    brismal::DesktopUpdateNotice notice(updates, [&] { ++opened; });
    notice.show();
    auto* link = part<QPushButton>(&notice, "update-notice-link");
    // No check has run yet, so there is no release to announce although the service already offers
    // one.
    EXPECT_FALSE(link->isVisible());
    await(updates->initialize());
    EXPECT_TRUE(link->isVisible());
    EXPECT_EQ(part<QLabel>(&notice, "update-notice-text")->text(),
              toQString(texts::noticeNewVersion));
    EXPECT_EQ(link->text(), toQString(texts::updatesTitle));
    link->click();
    EXPECT_EQ(opened, 1);

    // The release on offer is now the installed build itself, so the next check must take the
    // notice away again.
    service.publish(release("2.1.0", 2026100904));
    await(updates->check());
    EXPECT_FALSE(link->isVisible());
}

TEST_F(UpdateDialogTest, TheDialogWalksFromCheckToDownloadToInstall) {
    DesktopUpdateDialog* dialog = open();
    // Opened before initialize(), so the installed version is still unread and the dialog can only
    // offer a check.
    DialogView shown = view(dialog);
    EXPECT_EQ(shown.current, toQString(texts::readingCurrentVersion));
    EXPECT_EQ(shown.primary, toQString(texts::checkForUpdates));
    EXPECT_EQ(shown.release, u""_s);

    // Offers the installed build, which makes the first check find nothing and leaves the primary
    // button on checking again.
    service.publish(release("2.1.0", 2026100904));
    await(updates->initialize());
    shown = view(dialog);
    EXPECT_EQ(shown.current, u"当前版本 2.1.0 (2026100904)"_s);
    EXPECT_EQ(shown.primary, toQString(texts::checkForUpdates));

    service.publish(release("2.2.0", 2026120101));
    press(dialog, "update-primary");
    // Taken before the event loop runs again, so it catches the state that the press itself sets,
    // with the check still under way.
    shown = view(dialog);
    EXPECT_EQ(shown.primary, toQString(texts::checkingShort));
    EXPECT_FALSE(shown.primaryEnabled);
    EXPECT_TRUE(shown.spinning);
    EXPECT_EQ(shown.message, toQString(texts::checkingForUpdates));
    ASSERT_TRUE(spinUntil([&] { return !updates->checking(); }));
    shown = view(dialog);
    EXPECT_EQ(shown.release, u"Pelvaro 2.2.0"_s);
    EXPECT_EQ(shown.notes, u"修复了连接问题"_s);
    EXPECT_EQ(shown.message, u"发现新版本 2.2.0"_s);
    EXPECT_EQ(shown.primary, toQString(texts::downloadUpdate));
    EXPECT_TRUE(shown.primaryEnabled);
    EXPECT_FALSE(shown.spinning);

    // While the last bytes are hashed the dialog says it is verifying.
    std::optional<DialogView> downloading;
    std::optional<DialogView> verifying;
    // The states in between pass while the event loop spins, so they are captured as the updates
    // report them. The first snapshot with progress strictly between 0 and 1 is kept; the
    // verifying one is overwritten by each later report.
    updates->addListener([&] {
        if (updates->downloading() && updates->progress() > 0 && updates->progress() < 1 &&
            !downloading)
            downloading = view(dialog);
        // Progress of 1 while downloading() still holds means that the bytes are all there but the
        // check of them is not finished.
        if (updates->downloading() && updates->progress() >= 1)
            verifying = view(dialog);
    });
    // The same button now has its second role: check first, then download, and restart to install
    // once the archive is there.
    press(dialog, "update-primary");
    ASSERT_TRUE(spinUntil([&] { return updates->downloaded().has_value(); }));
    ASSERT_TRUE(downloading && verifying);
    EXPECT_EQ(downloading->primary, toQString(texts::downloadingShort));
    EXPECT_EQ(downloading->secondary, toQString(texts::downloadInBackground));
    EXPECT_EQ(downloading->closeTip, toQString(texts::closeAndKeepDownloading));
    EXPECT_TRUE(downloading->closeEnabled);
    EXPECT_TRUE(downloading->progressShown);
    EXPECT_FALSE(downloading->indeterminate);
    EXPECT_EQ(downloading->progressLabel, toQString(texts::downloadProgressLabel));
    // The exact number depends on the moment of the snapshot, so only the sign is compared.
    EXPECT_TRUE(downloading->percent.endsWith(QLatin1Char('%')));
    EXPECT_EQ(verifying->primary, toQString(texts::verifyingShort));
    EXPECT_EQ(verifying->message, toQString(texts::verifyingUpdate));
    EXPECT_TRUE(verifying->indeterminate);
    EXPECT_EQ(verifying->progressLabel, toQString(texts::verifyProgressLabel));

    shown = view(dialog);
    EXPECT_EQ(shown.primary, toQString(texts::restartAndInstall));
    EXPECT_EQ(shown.message, toQString(texts::downloadFinished));
    EXPECT_TRUE(shown.revealShown);
    EXPECT_FALSE(shown.progressShown);
    EXPECT_EQ(shown.secondary, toQString(texts::later));
    EXPECT_EQ(shown.closeTip, toQString(texts::close));
}

TEST_F(UpdateDialogTest, TheNotesAreShownAsTheTextTheyAre) {
    // An image on the user's disk, tall enough to show in the label's height if it were drawn.
    QTemporaryDir disk;
    const QString image = disk.filePath(QStringLiteral("tall.png"));
    // At 600 pixels the picture is three times the limit of 200 that the label's height is held to
    // below.
    QImage tall(40, 600, QImage::Format_RGB32);
    tall.fill(Qt::red);
    ASSERT_TRUE(tall.save(image));
    // Has the version and build of the fixture's release; only the notes differ.
    PublishedRelease shaped = release("2.2.0", 2026120101);
    shaped.notes =
        "<h1 style=\"font-size:90px\">修复</h1><a href=\"https://example.invalid\">链接</a>"
        "<img src=\"" +
        image.toStdString() + "\">";
    service.publish(shaped);
    await(updates->initialize());
    DesktopUpdateDialog* dialog = open();
    auto* notes = part<QLabel>(dialog, "update-notes");
    // The markup must appear letter for letter, tags included, which a label that reads it as rich
    // text would not give back on screen.
    EXPECT_EQ(view(dialog).notes, QString::fromStdString(shaped.notes));
    EXPECT_EQ(notes->textFormat(), Qt::PlainText);
    EXPECT_FALSE(notes->openExternalLinks());
    // As plain text the notes take a few lines, far less than the image or the heading would.
    EXPECT_LT(notes->sizeHint().height(), 200);
}

TEST_F(UpdateDialogTest, ClosingDuringADownloadKeepsItRunningAndReopeningShowsItsProgress) {
    // Holds the archive partway, so the download cannot finish between closing the dialog and
    // opening it again.
    service.setArchiveMode(ArchiveMode::stall);
    await(updates->initialize());
    DesktopUpdateDialog* dialog = open();
    press(dialog, "update-primary");
    ASSERT_TRUE(spinUntil([&] { return updates->progress() > 0; }));
    // During a download this is the button for going on in the background, so it closes the dialog
    // and leaves the transfer alone.
    press(dialog, "update-secondary");
    ASSERT_TRUE(spinUntil([&] { return closed.isDone(); }));
    // The widget can outlast the closed future for a moment. Waiting for it to go keeps open()
    // from finding the old dialog under the same name.
    spinUntil([&] { return shownDialog() == nullptr; }, 1s);
    EXPECT_TRUE(updates->downloading());

    DesktopUpdateDialog* again = open();
    const DialogView shown = view(again);
    EXPECT_TRUE(shown.progressShown);
    // The percentage is cut off while the bar's value, on a scale of 1000, is rounded: progress
    // 0.1296 gives "12%" and 130.
    EXPECT_EQ(shown.percent,
              QStringLiteral("%1%").arg(static_cast<int>(updates->progress() * 100)));
    EXPECT_EQ(part<QProgressBar>(again, "update-progress")->value(),
              static_cast<int>(std::lround(updates->progress() * 1000)));
}

TEST_F(UpdateDialogTest, WhileTheInstallIsConfirmedTheDialogCannotCloseAndLaterReleasesIt) {
    DesktopUpdateDialog* dialog = nullptr;
    QDialog* confirmation = nullptr;
    ASSERT_NO_FATAL_FAILURE(askToInstall(dialog, confirmation));
    EXPECT_EQ(part<QLabel>(confirmation, "confirm-title")->text(),
              toQString(texts::confirmInstallTitle));
    EXPECT_EQ(part<QLabel>(confirmation, "confirm-text")->text(),
              toQString(texts::confirmInstallText));
    DialogView shown = view(dialog);
    EXPECT_FALSE(shown.closeEnabled);
    EXPECT_FALSE(shown.secondaryEnabled);
    EXPECT_FALSE(shown.primaryEnabled);
    // Both ways out are tried: reject() is what the Escape key leads to, close() is what the
    // window's own close does.
    dialog->reject();
    dialog->close();
    // Gives a close that takes effect only through the event loop time to show, so that the two
    // checks below mean something.
    testing_support::spinFor(50ms);
    EXPECT_FALSE(closed.isDone());
    EXPECT_TRUE(dialog->isVisible());

    press(confirmation, "confirm-no");
    // The answer is taken up after the press returns, so the wait is for the dialog to leave its
    // confirming state.
    ASSERT_TRUE(spinUntil([&] { return !dialog->confirming(); }));
    shown = view(dialog);
    EXPECT_TRUE(shown.closeEnabled);
    EXPECT_TRUE(shown.secondaryEnabled);
    EXPECT_TRUE(shown.primaryEnabled);
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(updates->installing());
}

TEST_F(UpdateDialogTest, AConfirmedInstallHandsOffAndQuits) {
    DesktopUpdateDialog* dialog = nullptr;
    QDialog* confirmation = nullptr;
    ASSERT_NO_FATAL_FAILURE(askToInstall(dialog, confirmation));
    press(confirmation, "confirm-yes");
    // Preparing the install takes longer than the other steps, hence the wider limit; on a timeout
    // the updates' message says how far it came.
    ASSERT_TRUE(spinUntil([&] { return quits > 0; }, 20s)) << updates->message();
    EXPECT_EQ(quits, 1);
    // Because quitting is only counted here, the updates remain in the installing state and the
    // dialog stays locked with its busy bar.
    EXPECT_TRUE(updates->installing());
    const DialogView shown = view(dialog);
    EXPECT_EQ(shown.primary, toQString(texts::preparingInstall));
    EXPECT_EQ(shown.message, toQString(texts::installReady));
    EXPECT_TRUE(shown.indeterminate);
    EXPECT_EQ(shown.progressLabel, toQString(texts::installProgressLabel));
    EXPECT_FALSE(shown.closeEnabled);
    EXPECT_FALSE(shown.revealShown);
}
