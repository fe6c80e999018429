/*
 * Shows a text and a link-like button while the update source holds a release, and hides both
 * otherwise. The source's notifications lead to refresh(), which also runs once at construction,
 * so a release known beforehand shows at once.
 */
#include "brismal/screens/desktop_updates_notice.h"

#include "brismal/runtime/desktop_texts.h"
#include "platform/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace brismal {

DesktopUpdateNotice::DesktopUpdateNotice(std::shared_ptr<DesktopUpdates> updates,
                                         std::function<void()> open, QWidget* parent)
    : QWidget(parent)
    , m_updates(std::move(updates)) {
    setObjectName(QStringLiteral("update-notice"));
    m_text = new QLabel(platform::toQString(desktop_texts::noticeNewVersion), this);
    m_text->setObjectName(QStringLiteral("update-notice-text"));
    m_link = new QPushButton(platform::toQString(desktop_texts::updatesTitle), this);
    m_link->setObjectName(QStringLiteral("update-notice-link"));
    m_link->setFlat(true);
    m_link->setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral(
        "#update-notice-text { font-size: 12px; color: #3A3A3A; }"
        "#update-notice-link { font-size: 12px; color: black; text-decoration: underline;"
        " border: none; padding: 0; background: transparent; }"));
    // An empty function is accepted; the link then does nothing when clicked.
    QObject::connect(m_link, &QPushButton::clicked, this, [open = std::move(open)] {
        if (open)
            open();
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(0);
    row->addWidget(m_text);
    row->addWidget(m_link);
    row->addStretch();
    m_ticket = m_updates->addListener([this] { refresh(); });
    refresh();
}

// The listener captures this, so it has to be taken off the shared source, which may live longer
// than the widget.
DesktopUpdateNotice::~DesktopUpdateNotice() {
    m_updates->removeListener(m_ticket);
}

// Only the two children and the margins change; the widget itself stays visible, so the next
// notification can bring the notice back without help from its owner.
void DesktopUpdateNotice::refresh() {
    const bool known = m_updates->release().has_value();
    m_text->setVisible(known);
    m_link->setVisible(known);
    // Nothing to say takes no room from the pairing area.
    layout()->setContentsMargins(known ? QMargins(12, 4, 12, 4) : QMargins());
}

} // namespace brismal
