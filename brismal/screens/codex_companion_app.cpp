/*
 * Fills the root widget, edge to edge, with one home page that shares the shell and takes over the
 * controller options; the layout makes the page a child, so it is deleted with the root.
 */
#include "brismal/screens/codex_companion_app.h"

#include "brismal/screens/home_page.h"

#include <QVBoxLayout>

namespace brismal {

CodexCompanionApp::CodexCompanionApp(std::shared_ptr<CompanionShell> shell,
                                     CompanionControllerOptions controllerOptions, QWidget* parent)
    : QWidget(parent)
    , m_shell(std::move(shell)) {
    setObjectName(QStringLiteral("companionApp"));
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new CompanionHomePage(m_shell, std::move(controllerOptions));
    layout->addWidget(m_home);
}

} // namespace brismal
