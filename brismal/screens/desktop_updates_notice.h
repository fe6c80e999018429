#pragma once

#include "brismal/updates/desktop_updates.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace brismal {

// The one-line notice under the title bar: "发现新版本，" and the link "版本更新", which runs
// `open`, while a newer release is known; an empty area otherwise.
class DesktopUpdateNotice : public QWidget {
public:
    DesktopUpdateNotice(std::shared_ptr<DesktopUpdates> updates, std::function<void()> open,
                        QWidget* parent = nullptr);
    ~DesktopUpdateNotice() override;

private:
    void refresh();

    std::shared_ptr<DesktopUpdates> m_updates;
    std::uint64_t m_ticket = 0;
    QLabel* m_text;
    QPushButton* m_link;
};

} // namespace brismal
