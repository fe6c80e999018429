/*
 * Builds the pairing screen and keeps it in step with the controller. The constructor lays out the
 * widgets with no controller present; start() creates one, listens to it and sets the restore, the
 * shell's attach and the update check going. Each change the controller reports leads to
 * rebuild(), which derives what is shown from the controller's state and m_copying, so there is no
 * separate view state to keep consistent. Copying runs as a coroutine that raises m_copying across
 * its wait and ends in a notice which a timer takes away.
 */
#include "brismal/screens/home_page.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/connection_management.h"
#include "brismal/screens/desktop_updates_notice.h"
#include "brismal/screens/glyphs.h"
#include "brismal/screens/pairing_qr_code.h"
#include "brismal/screens/secret_clipboard.h"
#include "brismal/screens/settings_dialog.h"
#include "brismal/screens/title_bar.h"
#include "brismal/screens/update_dialog.h"
#include "platform/async/detach.h"
#include "platform/async/timing.h"
#include "platform/text.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace brismal {
using platform::toQString;

namespace {
Q_LOGGING_CATEGORY(homeLog, "pelvaro.app.home_page")

constexpr int columnWidth = 560;
constexpr int placeholderSide = 132;
constexpr int placeholderIconSide = 64;
constexpr int noticeMargin = 16;
constexpr std::chrono::milliseconds noticeLifetime{4000};

// The label has no parent until a layout takes it in, so callers must add it to one. Plain text
// keeps a status message with angle brackets from being read as markup, and the role is a dynamic
// property that style sheet selectors can match.
QLabel* label(const QString& content, const char* role) {
    auto* made = new QLabel(content);
    made->setProperty("role", QString::fromLatin1(role));
    made->setAlignment(Qt::AlignCenter);
    made->setWordWrap(true);
    made->setTextFormat(Qt::PlainText);
    return made;
}

// A fixed square of 132 with the glyph drawn at 64 in its middle; rebuild() swaps it for the card
// when a code arrives.
QWidget* placeholder() {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("pairingPlaceholder"));
    frame->setProperty("role", QStringLiteral("placeholder"));
    frame->setFixedSize(placeholderSide, placeholderSide);
    auto* layout = new QVBoxLayout(frame);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("pairingPlaceholderIcon"));
    icon->setPixmap(glyphIcon(Glyph::pairing, lineScheme().muted)
                        .pixmap(placeholderIconSide, placeholderIconSide));
    icon->setAlignment(Qt::AlignCenter);
    // QLabel derives from QFrame, so a style rule for frames could give the icon a second border
    // inside the placeholder's own.
    icon->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
    layout->addWidget(icon);
    return frame;
}

} // namespace

// The card does not copy anything itself: each click calls `copy`, and the page decides whether
// copying may go ahead.
PairingInfoCard::PairingInfoCard(std::function<void()> copy, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new QFrame;
    panel->setProperty("role", QStringLiteral("panel"));
    outer->addWidget(panel);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(14, 2, 2, 2);
    m_text = new QLabel;
    m_text->setObjectName(QStringLiteral("pairingCodeText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setStyleSheet(QStringLiteral("border: none; font-size: 14px; font-weight: 600;"));
    // The fixed-width family comes from this font. Size and weight are given in the style sheet
    // too, because a style sheet wins over setFont() for the properties it names; change both
    // together.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(14);
    mono.setWeight(QFont::DemiBold);
    m_text->setFont(mono);
    m_text->setMinimumWidth(40);
    // With Ignored, the label's size hint does not count, so a long code cannot widen the row. The
    // width decides how much text is shown, and not the other way round.
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_text, 1);
    m_copy = new QToolButton;
    m_copy->setObjectName(QStringLiteral("copyPairingCode"));
    m_copy->setProperty("role", QStringLiteral("icon"));
    m_copy->setToolTip(toQString(desktop_texts::copyPairingCode));
    m_copy->setIcon(glyphIcon(Glyph::copy, lineScheme().primary));
    m_copy->setIconSize(QSize(20, 20));
    m_copy->setStyleSheet(QStringLiteral("border: none;"));
    connect(m_copy, &QToolButton::clicked, this, [copy = std::move(copy)] { copy(); });
    row->addWidget(m_copy);
}

// The whole code is kept in m_code and the label gets a shortened copy, so read the code from
// code() and not from the label.
void PairingInfoCard::setCode(const QString& code) {
    m_code = code;
    elide();
}

void PairingInfoCard::setCopyEnabled(bool enabled) {
    m_copy->setEnabled(enabled);
}

// Cutting starts again from m_code, so characters lost in a narrow window come back when it
// widens.
void PairingInfoCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void PairingInfoCard::elide() {
    m_text->setText(
        m_text->fontMetrics().elidedText(m_code, Qt::ElideRight, std::max(0, m_text->width())));
    // No tool tip stands in for the part that was cut; the copy button is the way to the whole
    // code.
    m_text->setToolTip({});
}

// The updates object is made here because the title bar's dialogs and the update notice need it at
// once, but nothing is fetched until start(). The controller's options are stored for the same
// later moment.
CompanionHomePage::CompanionHomePage(std::shared_ptr<CompanionShell> shell,
                                     CompanionControllerOptions controllerOptions,
                                     DesktopUpdatesOptions updateOptions, QWidget* parent)
    : QWidget(parent)
    , m_shell(std::move(shell))
    , m_controllerOptions(std::move(controllerOptions))
    , m_updates(DesktopUpdates::create(std::move(updateOptions))) {
    setObjectName(QStringLiteral("homePage"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_titleBar = new AppTitleBar(
        toQString(desktop_texts::windowTitle), [this] { openSettings(); },
        [this] { openDevices(); });
    page->addWidget(m_titleBar);
    page->addWidget(new DesktopUpdateNotice(m_updates, [this] { openUpdates(); }));

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    page->addWidget(scroll, 1);
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("pairingArea"));
    scroll->setWidget(area);
    auto* centring = new QHBoxLayout(area);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget;
    // Past 560 the column stops growing and the spare width falls to both sides of it.
    column->setMaximumWidth(columnWidth);
    centring->addWidget(column);
    auto* items = new QVBoxLayout(column);
    // Tight enough that the QR code, the code row and "重试连接" fit the smallest window whole.
    items->setContentsMargins(24, 12, 24, 12);
    items->setSpacing(10);
    // This stretch and the equal one given to the spacer at the end share the spare height, which
    // keeps the content near the middle.
    items->addStretch(1);

    m_status = label({}, "status");
    m_status->setObjectName(QStringLiteral("statusMessage"));
    items->addWidget(m_status);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("progress"));
    // An empty range makes the bar an endless busy indicator, as a restore has no measurable
    // progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    items->addWidget(m_progress);
    m_placeholder = placeholder();
    items->addWidget(m_placeholder, 0, Qt::AlignHCenter);
    m_preparing = label(toQString(desktop_texts::preparingPairingCode), "title");
    m_preparing->setObjectName(QStringLiteral("preparingPairingCode"));
    items->addWidget(m_preparing);

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("pairingCard"));
    card->setProperty("role", QStringLiteral("card"));
    auto* cardItems = new QVBoxLayout(card);
    // The QR code brings its own white margin.
    cardItems->setContentsMargins(4, 8, 4, 4);
    cardItems->setSpacing(2);
    auto* caption = label(toQString(desktop_texts::scanToConnect), "caption");
    caption->setStyleSheet(QStringLiteral("border: none;"));
    // A wrapping label would make the column's height depend on its width, which keeps the
    // scroll area from letting the notice's band give way.
    caption->setWordWrap(false);
    cardItems->addWidget(caption);
    m_qrCode = new PairingQrCode;
    cardItems->addWidget(m_qrCode, 0, Qt::AlignHCenter);
    m_card = card;
    items->addWidget(m_card, 0, Qt::AlignHCenter);
    // The callback outlives this constructor, so it holds a guarded pointer and does nothing once
    // the page is gone.
    QPointer<CompanionHomePage> self(this);
    m_info = new PairingInfoCard([self] {
        if (self)
            platform::detach(self->copyPairing(), homeLog, "copying the pairing code");
    });
    m_info->setObjectName(QStringLiteral("pairingInfo"));
    items->addWidget(m_info);

    m_retry = new QPushButton(glyphIcon(Glyph::refresh, lineScheme().onPrimary),
                              toQString(desktop_texts::retryConnection));
    m_retry->setObjectName(QStringLiteral("retryConnection"));
    m_retry->setProperty("role", QStringLiteral("filled"));
    // The controller is looked up at the click, since the button is visible before start() has
    // created one.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_controller)
            platform::detach(m_controller->restore(), homeLog, "a restore");
    });
    items->addWidget(m_retry, 0, Qt::AlignHCenter);

    // A child of the page but in no layout, so it floats over the content; showNotice() gives it
    // its size and place.
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->hide();
    // Where the window has the room, the column leaves the bottom notice a band of its own, so
    // that the notice does not cover the code it speaks of; where it has not, the band gives way
    // first.
    m_notice->ensurePolished();
    // The text is set just to measure a typical notice and cleared again, so noticeText() starts
    // out empty. A hint 30 high gives a band of 30 + 2 * 16 = 62.
    m_notice->setText(toQString(desktop_texts::copiedWholeCode));
    const int noticeBand = m_notice->sizeHint().height() + 2 * noticeMargin;
    m_notice->clear();
    items->addSpacerItem(
        new QSpacerItem(0, noticeBand, QSizePolicy::Minimum, QSizePolicy::Expanding));
    items->setStretch(items->count() - 1, 1);
    m_noticeTimer = new QTimer(this);
    m_noticeTimer->setSingleShot(true);
    // Clearing the text matters as well as hiding, because noticeText() reports an empty string
    // for a closed notice.
    connect(m_noticeTimer, &QTimer::timeout, m_notice, [this] {
        m_notice->clear();
        m_notice->hide();
    });
    // Without a controller this shows the placeholder and the retry button and hides the progress
    // bar, the status and the code.
    rebuild();
}

// The listener goes first, so that changes reported during dispose() cannot call rebuild() on a
// page being torn down. The controller is null when start() was not called, while the updates
// object exists from construction on.
CompanionHomePage::~CompanionHomePage() {
    if (m_controller) {
        m_controller->removeListener(m_listenerTicket);
        m_controller->dispose();
    }
    m_updates->dispose();
}

// A second call returns early, so there is one controller and one listener for each page.
void CompanionHomePage::start() {
    if (m_controller)
        return;
    m_controller = CompanionController::create(m_controllerOptions);
    QPointer<CompanionHomePage> self(this);
    // Registered before restore() is launched, so that changes made from its first step on reach
    // the page.
    m_listenerTicket = m_controller->addListener([self] {
        if (self)
            self->rebuild();
    });
    platform::detach(m_controller->restore(), homeLog, "the first restore");
    platform::detach(m_shell->attach(m_controller), homeLog, "attaching the shell");
    platform::detach(m_updates->initialize(), homeLog, "the first update check");
    // Shows the state as it stands after the launches, whether or not a listener call has come
    // yet.
    rebuild();
}

void CompanionHomePage::openSettings() {
    platform::detach(showSettingsDialog(this, settingsShellOf(m_shell), m_updates), homeLog,
                     "the settings dialog");
}

void CompanionHomePage::openDevices() {
    // Before start() there is no controller whose devices could be listed, so the request is
    // dropped.
    if (m_controller)
        platform::detach(showConnectionManagementDialog(this, m_controller), homeLog,
                         "the device dialog");
}

void CompanionHomePage::openUpdates() {
    platform::detach(showDesktopUpdateDialog(this, quitActionOf(m_shell), m_updates), homeLog,
                     "the update dialog");
}

// Safe to repeat at any time, as it reads everything anew. A missing controller counts as offline,
// idle and without a code. Online and without a code, for example, it shows the placeholder with
// the preparing text and no retry button; offline and idle without a code, the placeholder with
// the retry button.
void CompanionHomePage::rebuild() {
    const CompanionController* controller = m_controller.get();
    const bool busy = controller && controller->busy();
    const bool online = controller && controller->online();
    const std::optional<std::string> code =
        controller ? controller->pairingCode() : std::optional<std::string>();
    const QString status =
        controller ? QString::fromStdString(controller->statusMessage()) : QString();

    m_status->setText(status);
    // A code takes the place of the status line, so a message that arrives while one is shown
    // stays hidden.
    m_status->setVisible(!code && !status.isEmpty());
    m_progress->setVisible(busy);
    m_placeholder->setVisible(!code);
    m_preparing->setVisible(!code && online);
    m_card->setVisible(code.has_value());
    m_info->setVisible(code.has_value());
    if (code) {
        // setData() returns early for an unchanged code, so frequent rebuilds do not encode the QR
        // code again.
        m_qrCode->setData(*code);
        m_info->setCode(QString::fromStdString(*code));
    }
    // m_copying is part of the condition so that a controller change during a copy cannot enable
    // the button too soon.
    m_info->setCopyEnabled(code && !busy && !m_copying);
    m_retry->setVisible(!online && !busy);
}

// The checks are repeated here although the button is disabled in the same cases, because the
// method is public. m_copying also keeps a second copy from starting while the first one waits.
QCoro::Task<void> CompanionHomePage::copyPairing() {
    if (m_copying || !m_controller || m_controller->busy() || !m_controller->pairingCode())
        co_return;
    // Held by value, because the controller may have a different code after the wait and the two
    // are compared then.
    const std::string code = *m_controller->pairingCode();
    m_copying = true;
    rebuild();
    QPointer<CompanionHomePage> self(this);
    // This outcome stands when there is no clipboard at all; otherwise the read-back below
    // replaces it.
    std::string_view outcome = desktop_texts::clipboardFailed;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        const QString wanted = QString::fromStdString(code);
        // The clipboard takes ownership of the data, hence release().
        clipboard->setMimeData(secretTextMimeData(wanted).release());
        // The clipboard's owner settles through the loop before the text can be read back.
        co_await platform::sleepFor(std::chrono::milliseconds(0));
        // The page can be destroyed during the wait, so no member may be touched before this
        // check.
        if (!self)
            co_return;
        // Two things must hold: the clipboard returns exactly the text put there, and that text is
        // still the current code. If the code changed from "A1" to "B2" during the wait, an intact
        // "A1" on the clipboard is not reported as a full copy.
        const bool whole = clipboard->text() == wanted && m_controller->pairingCode() == code;
        outcome = whole ? desktop_texts::copiedWholeCode : desktop_texts::copiedPartOfCode;
    }
    // Lowered before rebuild(), which would otherwise leave the copy button disabled.
    m_copying = false;
    rebuild();
    showNotice(outcome);
}

void CompanionHomePage::showNotice(std::string_view content) {
    m_notice->setText(toQString(content));
    // The size must fit the new text before move() uses it. On a page of 800 by 600, a notice of
    // 200 by 30 lands at x = (800 - 200) / 2 = 300 and y = 600 - 30 - 16 = 554.
    m_notice->adjustSize();
    m_notice->move((width() - m_notice->width()) / 2, height() - m_notice->height() - noticeMargin);
    m_notice->raise();
    m_notice->show();
    // Starting a running timer restarts it, so a notice that replaces another gets its full four
    // seconds.
    m_noticeTimer->start(noticeLifetime);
}

QString CompanionHomePage::noticeText() const {
    return m_notice->text();
}

} // namespace brismal
