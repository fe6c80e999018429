#pragma once

#include "brismal/runtime/companion_controller.h"
#include "brismal/shell/companion_shell.h"
#include "brismal/updates/desktop_updates.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace brismal {

class AppTitleBar;
class PairingQrCode;

// One row in the panel decoration: the pairing code on one line, cut with an ellipsis when too
// long, and the copy button ("复制匹配码"), disabled when copying is not possible.
class PairingInfoCard : public QWidget {
public:
    explicit PairingInfoCard(std::function<void()> copy, QWidget* parent = nullptr);

    void setCode(const QString& code);
    void setCopyEnabled(bool enabled);
    QString code() const { return m_code; }
    QToolButton* copyButton() const { return m_copy; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString m_code;
    QLabel* m_text;
    QToolButton* m_copy;
};

// The one screen: the title bar, and the pairing area with the QR code and the code that a phone
// scans or pastes, the status line, progress, and "重试连接" while the service is offline.
// Creates the controller when it starts and disposes it when it goes away.
class CompanionHomePage : public QWidget {
public:
    CompanionHomePage(std::shared_ptr<CompanionShell> shell,
                      CompanionControllerOptions controllerOptions,
                      DesktopUpdatesOptions updateOptions = {}, QWidget* parent = nullptr);
    ~CompanionHomePage() override;

    // Once: creates and observes the controller, then starts its restore and the shell's attach
    // without waiting for either.
    void start();
    // Puts the pairing code on the clipboard and reads it back; the outcome is the notice.
    QCoro::Task<void> copyPairing();

    CompanionController* controller() const { return m_controller.get(); }
    const std::shared_ptr<DesktopUpdates>& updates() const { return m_updates; }

    // The title bar's actions and the update notice's link: each opens its dialog.
    void openSettings();
    void openDevices();
    void openUpdates();
    // The transient notice at the bottom, empty once it closed.
    QString noticeText() const;

private:
    void rebuild();
    void showNotice(std::string_view text);

    std::shared_ptr<CompanionShell> m_shell;
    CompanionControllerOptions m_controllerOptions;
    std::shared_ptr<CompanionController> m_controller;
    std::shared_ptr<DesktopUpdates> m_updates;
    std::uint64_t m_listenerTicket = 0;
    bool m_copying = false;

    AppTitleBar* m_titleBar;
    QLabel* m_status;
    QProgressBar* m_progress;
    QWidget* m_placeholder;
    QLabel* m_preparing;
    QWidget* m_card;
    PairingQrCode* m_qrCode;
    PairingInfoCard* m_info;
    QPushButton* m_retry;
    QLabel* m_notice;
    QTimer* m_noticeTimer;
};

} // namespace brismal
