/*
 * Shows the state of a shared DesktopUpdates object and offers its next step on one primary
 * button. A listener registered in the constructor calls refresh(), which derives texts,
 * visibility and enabled states from that object and from m_confirming, the dialog's own flag.
 * pressPrimary() starts the check, the download or the install as a detached task, so the click
 * returns at once. The install runs in a static coroutine that asks, prepares and then quits, and
 * it copes with the dialog being destroyed while it waits.
 */
#include "brismal/screens/update_dialog.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/busy_spinner.h"
#include "brismal/screens/confirmation_dialog.h"
#include "brismal/screens/dialog_labels.h"
#include "brismal/screens/modal_dialog.h"
#include "platform/async/detach.h"
#include "platform/text.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

Q_LOGGING_CATEGORY(updateDialogLog, "pelvaro.updates.dialog")

namespace brismal {
using platform::toQString;
namespace {

// The bar counts in thousandths of the 0 to 1 progress, so 0.425 becomes 425.
constexpr int progressSteps = 1000;

} // namespace

// An empty version means it has not been read yet. With version 2.1.0 and build 57 the result is
// the prefix followed by "2.1.0 (57)".
QString currentVersionText(const DesktopUpdates& updates, std::string_view whileUnread) {
    if (updates.version().empty())
        return toQString(whileUnread);
    return toQString(desktop_texts::currentVersionPrefix) + toQString(updates.version()) +
           QStringLiteral(" (%1)").arg(updates.build());
}

DesktopUpdateDialog::DesktopUpdateDialog(std::shared_ptr<DesktopUpdates> updates, QuitAction quit,
                                         QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_updates(std::move(updates))
    , m_quit(std::move(quit)) {
    setObjectName(QStringLiteral("update-dialog"));
    setWindowTitle(toQString(desktop_texts::updatesTitle));
    setStyleSheet(
        lineButtons() +
        QStringLiteral(
            "#update-dialog { background: white; border: 1px solid #E3E3E3; }"
            "#update-title { font-size: 18px; font-weight: 600; }"
            "#update-release { font-size: 15px; font-weight: 600; }"
            "#update-current, #update-percent { color: #6D6D6D; }"
            "#update-close { padding: 4px; }"
            "#update-primary { background: black; color: white; border: none; }"
            "#update-primary:disabled { background: #3A3A3A; color: #E3E3E3; }"
            "#update-primary QLabel { color: white; }"
            "#update-secondary, #update-reveal { background: transparent; border: none; }"));

    QLabel* title = namedLabel(toQString(desktop_texts::updatesTitle), "update-title", this);
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("update-close"));
    m_close->setProperty("role", QStringLiteral("icon"));
    m_close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    // Goes through the overridden reject(), so the button cannot get round the lock that holds
    // during an install.
    QObject::connect(m_close, &QToolButton::clicked, this, [this] { reject(); });
    auto* heading = new QHBoxLayout;
    heading->addWidget(title, 1);
    heading->addWidget(m_close);

    m_release = wrappedLabel(QString(), "update-release", this);
    m_current = wrappedLabel(QString(), "update-current", this);
    m_notes = wrappedLabel(QString(), "update-notes", this);
    // The manifest's words, never markup: no links, styles or images from the user's disk.
    m_notes->setTextFormat(Qt::PlainText);
    m_message = wrappedLabel(QString(), "update-message", this);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("update-progress"));
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    m_percent = wrappedLabel(QString(), "update-percent", this);
    m_percent->setAlignment(Qt::AlignRight);
    m_reveal = new QPushButton(toQString(desktop_texts::openDownloadFolder), this);
    m_reveal->setObjectName(QStringLiteral("update-reveal"));
    m_reveal->setProperty("role", QStringLiteral("text"));
    QObject::connect(m_reveal, &QPushButton::clicked, this, [this] {
        platform::detach(m_updates->revealDownload(), updateDialogLog, "showing the download");
    });

    m_secondary = new QPushButton(this);
    m_secondary->setObjectName(QStringLiteral("update-secondary"));
    m_secondary->setProperty("role", QStringLiteral("text"));
    QObject::connect(m_secondary, &QPushButton::clicked, this, [this] { reject(); });
    m_primary = new QPushButton(this);
    m_primary->setObjectName(QStringLiteral("update-primary"));
    m_primary->setProperty("role", QStringLiteral("filled"));
    m_spinner = new BusySpinner(14, m_primary);
    m_spinner->setObjectName(QStringLiteral("update-spinner"));
    m_primaryText = new QLabel(m_primary);
    m_primaryText->setObjectName(QStringLiteral("update-primary-label"));
    // The spinner and the label are laid out inside the button, whose own text stays empty; the
    // wording is set on m_primaryText.
    auto* inside = new QHBoxLayout(m_primary);
    inside->setContentsMargins(16, 0, 16, 0);
    inside->setSpacing(8);
    inside->addWidget(m_spinner);
    inside->addWidget(m_primaryText);
    QObject::connect(m_primary, &QPushButton::clicked, this, [this] { pressPrimary(); });
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(m_secondary);
    actions->addWidget(m_primary);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 16, 16);
    column->setSpacing(8);
    column->addLayout(heading);
    column->addWidget(m_release);
    column->addWidget(m_current);
    column->addWidget(m_notes);
    column->addWidget(m_message);
    column->addWidget(m_progress);
    column->addWidget(m_percent);
    column->addWidget(m_reveal, 0, Qt::AlignLeft);
    column->addSpacing(8);
    column->addLayout(actions);
    setFixedWidth(400);

    // Registered last, because refresh() touches every widget made above. The direct call after it
    // fills the dialog for the first time, without waiting for a change.
    m_ticket = m_updates->addListener([this] { refresh(); });
    refresh();
}

DesktopUpdateDialog::~DesktopUpdateDialog() {
    // The listener captures this dialog, and the shared updates object may outlive it, so a
    // listener left behind would call into a destroyed dialog.
    m_updates->removeListener(m_ticket);
}

// The states in which the dialog must stay open: from the confirmation question until the
// preparation and quit have ended.
bool DesktopUpdateDialog::blocked() const {
    return m_updates->installing() || m_confirming;
}

// Wider than blocked(): a running check or download also stops a new step from starting, yet the
// dialog may be closed meanwhile.
bool DesktopUpdateDialog::busy() const {
    return m_updates->checking() || m_updates->downloading() || m_updates->installing() ||
           m_confirming;
}

// The last byte has arrived and the archive is being hashed.
bool DesktopUpdateDialog::verifying() const {
    return m_updates->downloading() && m_updates->progress() >= 1;
}

// The order decides the label. Running work comes before results, and verifying() comes before
// downloading() because it is a special case of it. A finished download comes before a known
// release, since both can be present and installing is the later step.
QString DesktopUpdateDialog::primaryLabel() const {
    const DesktopUpdates& state = *m_updates;
    if (state.installing())
        return toQString(desktop_texts::preparingInstall);
    if (state.checking())
        return toQString(desktop_texts::checkingShort);
    if (verifying())
        return toQString(desktop_texts::verifyingShort);
    if (state.downloading())
        return toQString(desktop_texts::downloadingShort);
    if (state.downloaded())
        return toQString(desktop_texts::restartAndInstall);
    if (state.release())
        return toQString(desktop_texts::downloadUpdate);
    return toQString(desktop_texts::checkForUpdates);
}

void DesktopUpdateDialog::refresh() {
    const DesktopUpdates& state = *m_updates;
    m_close->setToolTip(toQString(state.downloading() ? desktop_texts::closeAndKeepDownloading
                                                      : desktop_texts::close));
    m_close->setEnabled(!blocked());

    m_release->setVisible(state.release().has_value());
    if (state.release())
        m_release->setText(toQString(desktop_texts::productPrefix) +
                           QString::fromStdString(state.release()->versionName));
    m_current->setText(currentVersionText(state, desktop_texts::readingCurrentVersion));
    const bool notes = state.release() && !state.release()->notes.empty();
    m_notes->setVisible(notes);
    if (notes)
        m_notes->setText(QString::fromStdString(state.release()->notes));

    // While the archive is verified, the dialog's own wording replaces the message of the state.
    const QString message = verifying() ? toQString(desktop_texts::verifyingUpdate)
                                        : QString::fromStdString(state.message());
    m_message->setVisible(!message.isEmpty());
    // Compared first, so that a refresh caused by progress alone does not set the same text and
    // accessible name again.
    if (m_message->text() != message) {
        m_message->setText(message);
        m_message->setAccessibleName(message);
    }

    const bool transferring = state.downloading() || state.installing();
    m_progress->setVisible(transferring);
    // A range of 0 to 0 makes QProgressBar show a busy animation, used for the two phases that
    // have no measurable fraction.
    if (state.installing() || verifying()) {
        m_progress->setRange(0, 0);
    } else {
        m_progress->setRange(0, progressSteps);
        m_progress->setValue(static_cast<int>(std::lround(state.progress() * progressSteps)));
    }
    m_progress->setAccessibleName(toQString(state.installing() ? desktop_texts::installProgressLabel
                                            : verifying()      ? desktop_texts::verifyProgressLabel
                                                          : desktop_texts::downloadProgressLabel));
    m_percent->setVisible(state.downloading());
    // Cut off rather than rounded, so 0.999 shows 99% and 100% appears only when the progress
    // reaches 1.
    m_percent->setText(QString::number(static_cast<int>(state.progress() * 100)) +
                       QLatin1Char('%'));

    // Offered only for a finished download; while the confirmation is open it stays visible but
    // disabled.
    m_reveal->setVisible(state.downloaded().has_value() && !state.installing());
    m_reveal->setEnabled(!busy());

    m_secondary->setText(toQString(state.downloading() ? desktop_texts::downloadInBackground
                                                       : desktop_texts::later));
    m_secondary->setEnabled(!blocked());
    m_primaryText->setText(primaryLabel());
    m_spinner->setVisible(busy());
    m_primary->setEnabled(!busy());
    // QPushButton does not count an inner layout in its own size hint, so the width is taken from
    // the layout. It is set after the label and the spinner have changed, because both affect it.
    m_primary->setMinimumWidth(m_primary->layout()->sizeHint().width());
}

// Tests in the same order as primaryLabel(), so a press does what the label says. The running
// states need no branch here, as refresh() disables the button during them.
void DesktopUpdateDialog::pressPrimary() {
    DesktopUpdates& state = *m_updates;
    if (state.downloaded())
        install();
    else if (state.release())
        platform::detach(state.download(), updateDialogLog, "the download");
    else
        platform::detach(state.check(), updateDialogLog, "the update check");
}

void DesktopUpdateDialog::install() {
    const DesktopUpdates& state = *m_updates;
    if (m_confirming || state.checking() || state.downloading() || state.installing())
        return;
    // Set before the task starts, so a second call stops at the check above while the question is
    // still open. The refresh then disables the buttons and the ways to close.
    m_confirming = true;
    refresh();
    platform::detach(runInstall(QPointer<DesktopUpdateDialog>(this), m_updates, m_quit),
                     updateDialogLog, "the install");
}

// Static and with parameters taken by value: they are copied into the coroutine's frame and stay
// valid across each wait, even when the dialog is gone. The QPointer turns null in that case and
// is tested before the dialog is used again.
QCoro::Task<void> DesktopUpdateDialog::runInstall(QPointer<DesktopUpdateDialog> dialog,
                                                  std::shared_ptr<DesktopUpdates> updates,
                                                  QuitAction quit) {
    try {
        const platform::Future<bool> answer =
            askConfirmation(dialog, {.title = toQString(desktop_texts::confirmInstallTitle),
                                     .text = toQString(desktop_texts::confirmInstallText),
                                     .no = toQString(desktop_texts::later),
                                     .yes = toQString(desktop_texts::restartAndInstall)});
        const bool yes = co_await answer;
        // A dialog destroyed during the question counts as a refusal, whatever the answer.
        if (dialog && yes) {
            auto preparing = updates->prepareInstall();
            // Quitting needs a true result from the preparation and a quit action that is set. The
            // dialog is not tested again here, so a prepared install goes on to quit even if the
            // dialog has gone.
            if (co_await std::move(preparing) && quit) {
                const platform::Future<void> quitting = quit();
                co_await quitting;
            }
        }
    } catch (const std::exception& error) {
        // A failure in asking, preparing or quitting ends in the log, and control still reaches
        // the unlocking below.
        qCWarning(updateDialogLog) << "the install failed:" << error.what();
    }
    // Reached after refusal, failure and success alike. Without it m_confirming would stay set and
    // the dialog could never be closed.
    if (dialog) {
        dialog->m_confirming = false;
        dialog->refresh();
    }
}

// Escape, the close button and the secondary button end up here, so one test covers them all.
void DesktopUpdateDialog::reject() {
    if (!blocked())
        QDialog::reject();
}

void DesktopUpdateDialog::closeEvent(QCloseEvent* event) {
    // A close request from the window system arrives as an event and must be ignored explicitly to
    // keep the dialog open.
    if (blocked())
        event->ignore();
    else
        QDialog::closeEvent(event);
}

platform::Future<void> showDesktopUpdateDialog(QWidget* context, QuitAction quit,
                                               std::shared_ptr<DesktopUpdates> updates) {
    // The parent is the top-level window around the context, not the widget itself; a null context
    // gives a dialog without a parent.
    return openModal(new DesktopUpdateDialog(std::move(updates), std::move(quit),
                                             context ? context->window() : nullptr));
}

} // namespace brismal
