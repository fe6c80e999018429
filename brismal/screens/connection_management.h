#pragma once

#include "brismal/runtime/companion_controller.h"
#include "platform/async/completion.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>
#include <set>
#include <string>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace brismal {

// "Android 手机 3": the platform's label, a space and the device's number.
QString deviceName(const tolvane::host::DesktopDevice& device);

// "在线 · 01/03/2027 09:05": online or not, and the last connection in local time.
QString deviceStatus(const tolvane::host::DesktopDevice& device);

// The device dialog: the paired devices with their state, revocation after a confirmation, and
// the refresh of the pairing link. Rebuilt on every notification of the controller.
class ConnectionManagementDialog : public QDialog {
public:
    explicit ConnectionManagementDialog(std::shared_ptr<CompanionController> controller,
                                        QWidget* parent = nullptr);
    ~ConnectionManagementDialog() override;

    // The device ids whose revocation is being asked about or runs.
    const std::set<std::string>& pending() const { return m_pending; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void fitList();
    QWidget* deviceRow(const tolvane::host::DesktopDevice& device);
    void setNotice(std::string_view notice);
    void revoke(const tolvane::host::DesktopDevice& device);
    void refreshPairing();
    static QCoro::Task<void> runRevoke(QPointer<ConnectionManagementDialog> dialog,
                                       std::shared_ptr<CompanionController> controller,
                                       tolvane::host::DesktopDevice device);
    static QCoro::Task<void> runRefresh(QPointer<ConnectionManagementDialog> dialog,
                                        std::shared_ptr<CompanionController> controller);

    std::shared_ptr<CompanionController> m_controller;
    std::uint64_t m_ticket = 0;
    std::set<std::string> m_pending;
    std::set<std::string> m_revoking;
    QString m_notice;

    QScrollArea* m_scroll;
    int m_maxListHeight = 240;
    QLabel* m_count;
    QLabel* m_empty;
    QWidget* m_rows;
    QVBoxLayout* m_rowLayout;
    QLabel* m_noticeLabel;
    QPushButton* m_refresh;
};

// Shows the device dialog over `context`'s window, modally and without a loop of its own; the
// future completes when it closes.
platform::Future<void>
showConnectionManagementDialog(QWidget* context, std::shared_ptr<CompanionController> controller);

} // namespace brismal
