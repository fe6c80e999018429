/*
 * Shows the paired devices and lets the user revoke one or refresh the pairing link. The
 * controller supplies the device list: the dialog listens to it, and each notification leads to
 * rebuild(), which recreates the rows from that list and the dialog's own sets and notice.
 * Revoking and refreshing run as detached coroutines that may outlive the dialog, so they hold it
 * through a QPointer, share ownership of the controller, and test the dialog again after a wait
 * before touching it.
 */
#include "brismal/screens/connection_management.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/busy_spinner.h"
#include "brismal/screens/confirmation_dialog.h"
#include "brismal/screens/dialog_labels.h"
#include "brismal/screens/glyphs.h"
#include "brismal/screens/modal_dialog.h"
#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "platform/text.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

Q_LOGGING_CATEGORY(devicesLog, "pelvaro.devices")

namespace brismal {
namespace texts = desktop_texts;
using platform::toQString;
using tolvane::host::DesktopDevice;
namespace {

constexpr int contentWidth = 420;
constexpr int slotSize = 44;

// A missing platform and one outside the table both give the otherPhone label. The lookup is
// exact, so "ios" finds its entry while "iOS" falls through to the default.
std::string_view platformLabel(const std::optional<std::string>& platform) {
    static const std::map<std::string, std::string_view> labels = {
        {"android", texts::androidPhone}, {"ios", texts::iosDevice},
        {"ohos", texts::ohosPhone},       {"windows", texts::windowsClient},
        {"macos", texts::macosClient},    {"linux", texts::linuxClient},
    };
    if (platform)
        if (const auto found = labels.find(*platform); found != labels.end())
            return found->second;
    return texts::otherPhone;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("devices-divider"));
    line->setFrameShape(QFrame::HLine);
    return line;
}

} // namespace

QString deviceName(const DesktopDevice& device) {
    return toQString(platformLabel(device.platform)) + QLatin1Char(' ') +
           QString::number(device.number);
}

QString deviceStatus(const DesktopDevice& device) {
    const QDateTime last =
        QDateTime::fromMSecsSinceEpoch(device.lastConnectedAt.time_since_epoch().count())
            .toLocalTime();
    return toQString(device.connected ? texts::deviceOnline : texts::deviceOffline) +
           QStringLiteral(" · ") + last.toString(QStringLiteral("MM/dd/yyyy HH:mm"));
}

ConnectionManagementDialog::ConnectionManagementDialog(
    std::shared_ptr<CompanionController> controller, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("devices-dialog"));
    setWindowTitle(toQString(texts::devicesTitle));
    setStyleSheet(
        lineButtons() +
        QStringLiteral(
            "#devices-dialog { background: white; border: 1px solid #E3E3E3; }"
            "#devices-content { background: white; }"
            "#devices-title { font-size: 18px; font-weight: 600; }"
            "#devices-count { font-size: 13px; font-weight: 500; }"
            "#devices-empty, #device-status, #devices-notice { font-size: 12px; color: #6D6D6D; }"
            "#device-name { font-size: 14px; font-weight: 500; }"
            "#devices-divider { color: #E3E3E3; }"));

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("devices-content"));
    content->setFixedWidth(contentWidth);
    m_count = namedLabel(QString(), "devices-count", content);
    m_empty = namedLabel(QString(), "devices-empty", content);
    m_rows = new QWidget(content);
    m_rowLayout = new QVBoxLayout(m_rows);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(0);
    m_noticeLabel = wrappedLabel(QString(), "devices-notice", content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_count);
    column->addWidget(m_empty);
    column->addWidget(m_rows);
    column->addWidget(m_noticeLabel);
    column->addStretch();

    auto* scroll = m_scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("devices-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setMinimumWidth(contentWidth + 16);
    // At most half the window's height.
    const int windowHeight = parent ? parent->window()->height() : 480;
    // A window 800 pixels high gives a limit of 400, one of 200 gives 120 rather than 100, and a
    // dialog without a parent gets 480 / 2 = 240.
    m_maxListHeight = std::max(120, windowHeight / 2);
    scroll->setMaximumHeight(m_maxListHeight);

    m_refresh = new QPushButton(toQString(texts::refreshPairingLink));
    m_refresh->setObjectName(QStringLiteral("devices-refresh"));
    m_refresh->setProperty("role", QStringLiteral("text"));
    m_refresh->setIcon(glyphIcon(Glyph::refresh, lineScheme().primary));
    QObject::connect(m_refresh, &QPushButton::clicked, this, [this] { refreshPairing(); });
    auto* finish = new QPushButton(toQString(texts::done));
    finish->setObjectName(QStringLiteral("devices-done"));
    finish->setProperty("role", QStringLiteral("text"));
    QObject::connect(finish, &QPushButton::clicked, this, &QDialog::accept);
    auto* actions = new QHBoxLayout;
    actions->addWidget(m_refresh);
    actions->addStretch();
    actions->addWidget(finish);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 16, 16, 12);
    outer->addWidget(namedLabel(toQString(texts::devicesTitle), "devices-title", this));
    outer->addWidget(scroll);
    outer->addLayout(actions);

    // Registered after the widgets exist, because the listener calls rebuild(), which uses the
    // count, empty, rows, notice and refresh widgets as well as the scroll area. The direct call
    // that follows fills the dialog without waiting for a notification.
    m_ticket = m_controller->addListener([this] { rebuild(); });
    rebuild();
}

ConnectionManagementDialog::~ConnectionManagementDialog() {
    // The listener captures this, so leaving it registered would let the controller, which can
    // outlive the dialog, call into a destroyed object.
    m_controller->removeListener(m_ticket);
}

// Rows are thrown away and made anew each time, so they keep no state themselves: what must
// survive a rebuild lives in m_revoking, m_pending and m_notice. No pointer to a row or its
// children may be kept across a call.
void ConnectionManagementDialog::rebuild() {
    const std::vector<DesktopDevice> devices = m_controller->devices();
    m_count->setText(toQString(texts::pairedDevicesPrefix) + QString::number(devices.size()) +
                     toQString(texts::pairedDevicesSuffix));
    m_empty->setVisible(devices.empty());
    m_empty->setText(
        toQString(m_controller->busy() ? texts::readingDevices : texts::noPairedDevices));
    // takeAt() only detaches the item from the layout; the row or divider is still a child of
    // m_rows and would stay on screen, so widget and item are both deleted.
    while (QLayoutItem* item = m_rowLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const DesktopDevice& device : devices) {
        m_rowLayout->addWidget(deviceRow(device));
        m_rowLayout->addWidget(divider(m_rows));
    }
    m_noticeLabel->setVisible(!m_notice.isEmpty());
    m_noticeLabel->setText(m_notice);
    m_refresh->setEnabled(m_controller->online() && !m_controller->busy());
    fitList();
}

QWidget* ConnectionManagementDialog::deviceRow(const DesktopDevice& device) {
    auto* row = new QWidget(m_rows);
    row->setObjectName(QStringLiteral("device-row"));
    row->setProperty("deviceId", QString::fromStdString(device.deviceId));
    auto* icon = new QLabel(row);
    icon->setPixmap(glyphIcon(Glyph::device, lineScheme().primary).pixmap(24, 24));
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    words->addWidget(namedLabel(deviceName(device), "device-name", row));
    words->addWidget(namedLabel(deviceStatus(device), "device-status", row));

    auto* slot = new QWidget(row);
    slot->setFixedSize(slotSize, slotSize);
    auto* inSlot = new QHBoxLayout(slot);
    inSlot->setContentsMargins(0, 0, 0, 0);
    // A running revocation replaces the button with a spinner in the same 44-pixel slot, so the
    // text beside it keeps its width and the row offers nothing to press.
    if (m_revoking.contains(device.deviceId)) {
        auto* spinner = new BusySpinner(18, slot);
        spinner->setObjectName(QStringLiteral("device-revoking"));
        inSlot->addWidget(spinner, 0, Qt::AlignCenter);
    } else {
        auto* button = new QToolButton(slot);
        button->setObjectName(QStringLiteral("device-revoke"));
        button->setProperty("role", QStringLiteral("icon"));
        button->setToolTip(toQString(texts::revokeDevice));
        button->setAccessibleName(toQString(texts::revokeDevice));
        button->setIcon(glyphIcon(Glyph::revoke, lineScheme().primary));
        button->setFixedSize(slotSize, slotSize);
        // The device is captured by value, since the vector it comes from is local to rebuild()
        // and is gone before a click arrives.
        QObject::connect(button, &QToolButton::clicked, this, [this, device] { revoke(device); });
        inSlot->addWidget(button);
    }

    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(12);
    line->addWidget(icon);
    line->addLayout(words, 1);
    line->addWidget(slot);
    return row;
}

// As tall as the list, up to its limit; beyond that it scrolls. Measured again once shown, when
// the style sheet's fonts apply.
void ConnectionManagementDialog::fitList() {
    QWidget* list = m_scroll->widget();
    list->ensurePolished();
    list->layout()->activate();
    // With a limit of 400, content wanting 150 gets a minimum height of 150 and needs no
    // scrolling, while content wanting 700 stays at 400 and scrolls. The frame width counts twice,
    // for top and bottom.
    const int wanted = std::max(list->sizeHint().height(), list->minimumSizeHint().height());
    m_scroll->setMinimumHeight(std::min(wanted + 2 * m_scroll->frameWidth(), m_maxListHeight));
}

void ConnectionManagementDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fitList();
}

void ConnectionManagementDialog::setNotice(std::string_view notice) {
    m_notice = toQString(notice);
    rebuild();
}

void ConnectionManagementDialog::revoke(const DesktopDevice& device) {
    // One question per device, however often its button is pressed.
    if (m_pending.contains(device.deviceId))
        return;
    // The id stays here from the click until runRevoke() ends, covering both question and request,
    // whereas m_revoking covers only the request and decides whether the spinner shows.
    m_pending.insert(device.deviceId);
    platform::detach(runRevoke(QPointer<ConnectionManagementDialog>(this), m_controller, device),
                     devicesLog, "the revocation");
}

// Static, with its arguments taken by value, because the coroutine goes on after revoke() has
// returned and perhaps after the dialog is gone: the copies live in its frame, while a this
// pointer or a reference could dangle.
QCoro::Task<void>
ConnectionManagementDialog::runRevoke(QPointer<ConnectionManagementDialog> dialog,
                                      std::shared_ptr<CompanionController> controller,
                                      DesktopDevice device) {
    const platform::Future<bool> answer =
        askConfirmation(dialog, {.title = toQString(texts::confirmRevokeTitle),
                                 .text = toQString(texts::confirmRevokePrefix) +
                                         deviceName(device) + toQString(texts::confirmRevokeSuffix),
                                 .no = toQString(texts::cancel),
                                 .yes = toQString(texts::revoke)});
    const bool yes = co_await answer;
    if (yes && dialog) {
        // Marked before setNotice(), whose rebuild then already draws the spinner and clears an
        // earlier failure message.
        dialog->m_revoking.insert(device.deviceId);
        dialog->setNotice({});
        auto revoking = platform::failureOf(controller->revokeDevice(device.deviceId));
        const platform::Failure failure = co_await std::move(revoking);
        // The notice is set directly, without setNotice(), because the rebuild at the end shows it
        // together with the button that replaces the spinner.
        if (failure && dialog)
            dialog->m_notice = toQString(texts::revokeFailed);
        if (dialog)
            dialog->m_revoking.erase(device.deviceId);
    }
    // Reached after a "no" as well: the id has to leave m_pending then too, or the early return in
    // revoke() would keep ignoring that device's button.
    if (dialog) {
        dialog->m_pending.erase(device.deviceId);
        dialog->rebuild();
    }
}

void ConnectionManagementDialog::refreshPairing() {
    setNotice({});
    platform::detach(runRefresh(QPointer<ConnectionManagementDialog>(this), m_controller),
                     devicesLog, "refreshing the pairing link");
}

// Success is judged by the controller's state once the wait ends, not by a returned result:
// without a pairing code the failure notice appears. With the dialog gone, nothing is reported.
QCoro::Task<void>
ConnectionManagementDialog::runRefresh(QPointer<ConnectionManagementDialog> dialog,
                                       std::shared_ptr<CompanionController> controller) {
    auto refreshing = controller->refreshPairing();
    co_await std::move(refreshing);
    if (dialog && !controller->pairingCode())
        dialog->setNotice(texts::refreshPairingFailed);
}

// The context's top-level window becomes the parent, which also sets the list's height limit; a
// null context gives a parentless dialog.
platform::Future<void>
showConnectionManagementDialog(QWidget* context, std::shared_ptr<CompanionController> controller) {
    return openModal(new ConnectionManagementDialog(std::move(controller),
                                                    context ? context->window() : nullptr));
}

} // namespace brismal
