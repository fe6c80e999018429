#pragma once

#include "brismal/updates/desktop_updates.h"
#include "platform/async/completion.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <string_view>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace brismal {

class BusySpinner;

// What the update dialog runs once the install helper is ready: the shell's quit.
using QuitAction = std::function<platform::Future<void>()>;

// The running version and its build after the current-version prefix; `whileUnread` until they
// are read.
QString currentVersionText(const DesktopUpdates& updates, std::string_view whileUnread);

// The update dialog: the release found, the running version, the state's message, the
// download's progress, and the one next step (check, download, restart and install) behind its
// primary button. While an install is being confirmed or prepared it cannot be closed in any
// way. Rebuilt on every change of the state.
class DesktopUpdateDialog : public QDialog {
public:
    DesktopUpdateDialog(std::shared_ptr<DesktopUpdates> updates, QuitAction quit,
                        QWidget* parent = nullptr);
    ~DesktopUpdateDialog() override;

    bool confirming() const { return m_confirming; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool blocked() const;
    bool busy() const;
    bool verifying() const;
    QString primaryLabel() const;
    void refresh();
    void pressPrimary();
    void install();
    static QCoro::Task<void> runInstall(QPointer<DesktopUpdateDialog> dialog,
                                        std::shared_ptr<DesktopUpdates> updates, QuitAction quit);

    std::shared_ptr<DesktopUpdates> m_updates;
    QuitAction m_quit;
    std::uint64_t m_ticket = 0;
    bool m_confirming = false;

    QToolButton* m_close;
    QLabel* m_release;
    QLabel* m_current;
    QLabel* m_notes;
    QLabel* m_message;
    QProgressBar* m_progress;
    QLabel* m_percent;
    QPushButton* m_reveal;
    QPushButton* m_secondary;
    QPushButton* m_primary;
    BusySpinner* m_spinner;
    QLabel* m_primaryText;
};

// Shows the update dialog over `context`'s window as a modal dialog, without a loop of its own;
// the future completes when it closes.
platform::Future<void> showDesktopUpdateDialog(QWidget* context, QuitAction quit,
                                               std::shared_ptr<DesktopUpdates> updates);

} // namespace brismal
