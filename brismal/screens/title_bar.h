#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QToolButton;

namespace brismal {

// The program's own title bar over the hidden system one: icon and title, "设置" and "设备",
// two drag areas that move the window, and the caption buttons. Closing asks the window to
// close, which the shell turns into hiding or quitting.
class AppTitleBar : public QWidget {
public:
    AppTitleBar(const QString& title, std::function<void()> settingsAction,
                std::function<void()> devicesAction, QWidget* parent = nullptr);

    // Follows the window's maximised state; the middle caption button restores while it holds.
    bool windowMaximized() const { return m_maximized; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void followWindow();
    void setMaximized(bool maximized);

    QToolButton* m_maximize;
    QWidget* m_watched = nullptr;
    bool m_maximized = false;
};

} // namespace brismal
