/*
 * Shows the two preferences and the update state in a frameless dialog. A click moves its switch
 * at once, then a detached coroutine asks the shell to save and moves the switch back with an
 * error line if that fails. The coroutines hold the shell's functions by value and the dialog by
 * guarded pointer, so a save finishes even when the dialog closes first. The version part is
 * filled by refreshVersion(), at construction and on each change of the shared updates object.
 */
#include "brismal/screens/settings_dialog.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/dialog_labels.h"
#include "brismal/screens/modal_dialog.h"
#include "brismal/screens/settings_dialog_switch.h"
#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "platform/text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(settingsLog, "pelvaro.settings")

namespace brismal {
namespace texts = desktop_texts;
using platform::toQString;
namespace {

constexpr int contentWidth = 420;

// A title, a subtitle under it, and the switch at the end of the row.
QWidget* switchRow(SettingsSwitch* toggle, std::string_view title, std::string_view subtitle) {
    auto* row = new QWidget;
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    words->addWidget(wrappedLabel(toQString(title), "settings-row-title", row));
    words->addWidget(wrappedLabel(toQString(subtitle), "settings-row-subtitle", row));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    // The words take all the spare width, which pushes the switch to the end of the row.
    line->addLayout(words, 1);
    line->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

} // namespace

// The action holds a share of the shell, so the shell lives at least as long as any copy of the
// action.
QuitAction quitActionOf(std::shared_ptr<CompanionShell> shell) {
    return [shell] { return shell->quit(); };
}

// Reduces the shell to the five functions the dialog uses. The two getters ask the preferences on
// each call, so they return the present value and not the one from when this was built.
SettingsShell settingsShellOf(std::shared_ptr<CompanionShell> shell) {
    return {
        .launchAtStartup = [shell] { return shell->preferences().launchAtStartup(); },
        .closeToTray = [shell] { return shell->preferences().closeToTray(); },
        .setLaunchAtStartup = [shell](bool on) { return shell->setLaunchAtStartup(on); },
        .setCloseToTray = [shell](bool on) { return shell->setCloseToTray(on); },
        .quit = quitActionOf(shell),
    };
}

SettingsDialog::SettingsDialog(SettingsShell shell, std::shared_ptr<DesktopUpdates> updates,
                               QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_shell(std::move(shell))
    , m_updates(std::move(updates)) {
    setObjectName(QStringLiteral("settings-dialog"));
    setWindowTitle(toQString(texts::settingsTitle));
    // The rules go by object name, so a widget renamed below loses its style without any error.
    setStyleSheet(
        lineButtons() +
        QStringLiteral(
            "#settings-dialog { background: white; border: 1px solid #E3E3E3; }"
            "#settings-content { background: white; }"
            "#settings-title { font-size: 18px; font-weight: 600; }"
            "#settings-row-title { font-size: 14px; font-weight: 500; }"
            "#settings-row-subtitle, #settings-version, #settings-message { font-size: 12px;"
            " color: #6D6D6D; }"
            "#settings-launch-error, #settings-close-error { font-size: 12px; color: #B3261E; }"
            "#settings-version-heading { font-size: 14px; font-weight: 600; }"
            "#settings-divider { color: #E3E3E3; }"
            "#settings-updates { color: black; font-weight: 500; }"));

    m_launch = new SettingsSwitch;
    m_launch->setObjectName(QStringLiteral("pref-launch-at-startup"));
    m_launch->setAccessibleName(toQString(texts::launchAtStartupTitle));
    m_launch->setChecked(m_shell.launchAtStartup());
    m_closeToTray = new SettingsSwitch;
    m_closeToTray->setObjectName(QStringLiteral("pref-close-to-tray"));
    m_closeToTray->setAccessibleName(toQString(texts::closeToTrayTitle));
    m_closeToTray->setChecked(m_shell.closeToTray());
    // Connected after the switches got their stored values, so opening the dialog cannot trigger a
    // save.
    QObject::connect(m_launch, &SettingsSwitch::clicked, this,
                     [this](bool on) { switchLaunchAtStartup(on); });
    QObject::connect(m_closeToTray, &SettingsSwitch::clicked, this,
                     [this](bool on) { switchCloseToTray(on); });

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("settings-content"));
    // A fixed width settles how the wrapped labels break, and with that the height measured at the
    // end of the constructor.
    content->setFixedWidth(contentWidth);
    m_launchError = wrappedLabel(QString(), "settings-launch-error", content);
    m_closeError = wrappedLabel(QString(), "settings-close-error", content);
    // Hidden widgets take no room in the layout, so the error lines leave no gap until a save
    // fails.
    m_launchError->hide();
    m_closeError->hide();
    auto* divider = new QFrame(content);
    divider->setObjectName(QStringLiteral("settings-divider"));
    divider->setFrameShape(QFrame::HLine);
    m_version = wrappedLabel(QString(), "settings-version", content);
    m_message = wrappedLabel(QString(), "settings-message", content);
    m_updatesButton = new QPushButton(content);
    m_updatesButton->setObjectName(QStringLiteral("settings-updates"));
    m_updatesButton->setProperty("role", QStringLiteral("text"));
    QObject::connect(m_updatesButton, &QPushButton::clicked, this, [this] { openUpdates(); });

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(
        switchRow(m_launch, texts::launchAtStartupTitle, texts::launchAtStartupSubtitle));
    column->addWidget(m_launchError);
    column->addWidget(
        switchRow(m_closeToTray, texts::closeToTrayTitle, texts::closeToTraySubtitle));
    column->addWidget(m_closeError);
    column->addWidget(divider);
    column->addWidget(
        wrappedLabel(toQString(texts::updatesTitle), "settings-version-heading", content));
    column->addWidget(m_version);
    column->addWidget(m_message);
    column->addWidget(m_updatesButton, 0, Qt::AlignLeft);
    column->addStretch();

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    scroll->setWidgetResizable(false);
    // Room for the scroll bar is added beside the content, so a bar 17 wide makes the area 437 and
    // covers none of the 420. The horizontal bar can therefore stay off.
    scroll->setFixedWidth(contentWidth + scroll->verticalScrollBar()->sizeHint().width());

    auto* finish = new QPushButton(toQString(texts::done));
    finish->setObjectName(QStringLiteral("settings-done"));
    finish->setProperty("role", QStringLiteral("text"));
    QObject::connect(finish, &QPushButton::clicked, this, &QDialog::accept);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(finish);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 16, 16, 12);
    outer->addWidget(wrappedLabel(toQString(texts::settingsTitle), "settings-title", this));
    outer->addWidget(scroll);
    outer->addLayout(actions);

    // The listener captures `this`, so the ticket must be handed back in the destructor. The call
    // after it fills in the present state, without waiting for the next change.
    m_ticket = m_updates->addListener([this] { refreshVersion(); });
    refreshVersion();
    // Measured after refreshVersion(), so that the version and message texts count. Content 350
    // high asks for 350; content 620 high asks for 480 and scrolls.
    content->adjustSize();
    scroll->setMinimumHeight(std::min(content->sizeHint().height(), 480));
}

// The updates object is shared with the page and can outlive the dialog, and a listener left
// behind would call into a deleted one.
SettingsDialog::~SettingsDialog() {
    m_updates->removeListener(m_ticket);
}

// Reads everything anew, so it may run at any time. An empty message hides its line, a known
// release changes the button's caption, and an installation under way disables the button.
void SettingsDialog::refreshVersion() {
    const DesktopUpdates& state = *m_updates;
    m_version->setText(currentVersionText(state, texts::readingVersion));
    m_message->setText(QString::fromStdString(state.message()));
    m_message->setVisible(!state.message().empty());
    m_updatesButton->setText(
        toQString(state.release() ? texts::viewUpdate : texts::checkForUpdates));
    m_updatesButton->setEnabled(!state.installing());
}

// An error from an earlier attempt is hidden before the new one starts, so an error on show
// belongs to the latest finished attempt.
void SettingsDialog::switchLaunchAtStartup(bool on) {
    m_launch->setChecked(on);
    m_launchError->hide();
    platform::detach(applyLaunchAtStartup(QPointer<SettingsDialog>(this), m_shell, on), settingsLog,
                     "switching launch at startup");
}

// The parameters are taken by value and live in the coroutine's frame, so `shell` stays usable
// after the dialog is gone. failureOf() turns the outcome into a value that tests true on failure,
// so a failed save is handled here and not thrown on.
QCoro::Task<void> SettingsDialog::applyLaunchAtStartup(QPointer<SettingsDialog> dialog,
                                                       SettingsShell shell, bool on) {
    auto setting = platform::failureOf(shell.setLaunchAtStartup(on));
    const platform::Failure failure = co_await std::move(setting);
    // The shell has already put the old value back and saved it.
    if (failure && dialog) {
        // The value before the click was the opposite of `on`: a failed switch to true shows false
        // again.
        dialog->m_launch->setChecked(!on);
        dialog->m_launchError->setText(toQString(texts::launchAtStartupFailed));
        dialog->m_launchError->show();
    }
}

// Works as switchLaunchAtStartup() does, but here the coroutine has to restore the shell's value
// as well as the switch.
void SettingsDialog::switchCloseToTray(bool on) {
    m_closeToTray->setChecked(on);
    m_closeError->hide();
    platform::detach(applyCloseToTray(QPointer<SettingsDialog>(this), m_shell, on), settingsLog,
                     "switching close to tray");
}

// A save that fails would leave the switch showing a setting that is lost at the next start:
// the switch goes back, the shell is given the old value again (its flag changes before it
// saves, so the old value is in force even when that save fails too), and the dialog says so.
QCoro::Task<void> SettingsDialog::applyCloseToTray(QPointer<SettingsDialog> dialog,
                                                   SettingsShell shell, bool on) {
    // A successful save ends the coroutine at the test below, as the switch already shows the new
    // value.
    auto setting = platform::failureOf(shell.setCloseToTray(on));
    if (!co_await std::move(setting))
        co_return;
    // If switching to false fails, this sets true again. The result of this second save is
    // dropped, since the dialog reports the first failure either way. It comes before the test of
    // `dialog`, so the shell gets its old value back even when the dialog has closed.
    auto restoring = platform::failureOf(shell.setCloseToTray(!on));
    co_await std::move(restoring);
    if (dialog) {
        dialog->m_closeToTray->setChecked(!on);
        dialog->m_closeError->setText(toQString(texts::closeToTrayFailed));
        dialog->m_closeError->show();
    }
}

// Does what is still lacking before it opens the update dialog: with no version known it
// initializes, with a version but no release it checks, and with a release it goes straight to the
// dialog. The work is not waited for; the dialog is given the same updates object.
void SettingsDialog::openUpdates() {
    DesktopUpdates& state = *m_updates;
    if (state.version().empty())
        platform::detach(state.initialize(), settingsLog, "reading the version");
    else if (!state.release())
        platform::detach(state.check(), settingsLog, "the update check");
    platform::detach(showDesktopUpdateDialog(this, m_shell.quit, m_updates), settingsLog,
                     "the update dialog");
}

// The parent is the context's top-level window, so the dialog belongs to the whole window and not
// to an inner widget; without a context it has no parent. openModal() sets deletion on close,
// which is why nothing here keeps the pointer.
platform::Future<void> showSettingsDialog(QWidget* context, SettingsShell shell,
                                          std::shared_ptr<DesktopUpdates> updates) {
    return openModal(new SettingsDialog(std::move(shell), std::move(updates),
                                        context ? context->window() : nullptr));
}

} // namespace brismal
