#include "runner/host_window.h"

#include "runner/program_icon.h"
#include "runner/system_theme.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>

namespace runner {

EngineProject EngineProject::besideProgram(std::vector<std::string> arguments) {
    return {.dataFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/data"),
            .entryArguments = std::move(arguments)};
}

HostWindow::HostWindow(EngineProject project)
    : m_project(std::move(project)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

bool HostWindow::open(const QString& title, QPoint origin, QSize size) {
    setWindowTitle(title);
    // Logical pixels: Qt scales them by the screen's own factor.
    move(origin);
    resize(size);
    // The native window exists, hidden, from here on: a later instance and the theme reach it.
    winId();
    useProgramIcon(*this);
    followSystemTheme(*this);
    m_library.setFileName(m_project.dataFolder + QStringLiteral("/app"));
    if (!m_library.load()) {
        m_failure = m_library.errorString();
        return false;
    }
    const auto entry =
        reinterpret_cast<brismal::AppEntry>(m_library.resolve(brismal::appEntrySymbol));
    if (!entry) {
        m_failure = m_library.errorString();
        return false;
    }
    std::vector<const char*> argv;
    for (const auto& argument : m_project.entryArguments)
        argv.push_back(argument.c_str());
    if (entry(this, static_cast<int>(argv.size()), argv.data()) != 0) {
        m_failure = QStringLiteral("the application did not start");
        return false;
    }
    return true;
}

void HostWindow::setShowOnFirstFrame(bool show) {
    m_showOnFirstFrame = show;
    showWhenReady();
}

void HostWindow::attachContent(QWidget* content) {
    layout()->addWidget(content);
    content->setFocus();
    // Laid out and polished now; shown from the loop, so the first frame drawn is the finished
    // screen rather than an empty window.
    layout()->activate();
    content->ensurePolished();
    QTimer::singleShot(0, this, [this] {
        m_contentDrawn = true;
        showWhenReady();
    });
}

void HostWindow::showWhenReady() {
    if (!m_contentDrawn || m_destroyed)
        return;
    if (std::exchange(m_showOnFirstFrame, false))
        showNormal();
    if (!m_waitingToBeShown.empty())
        comeForward();
}

void HostWindow::bringToFront(std::function<void()> shown) {
    if (m_destroyed)
        return;
    m_waitingToBeShown.push_back(std::move(shown));
    if (m_contentDrawn)
        comeForward();
}

void HostWindow::comeForward() {
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    for (const auto& shown : std::exchange(m_waitingToBeShown, {})) {
        if (shown)
            shown();
    }
}

void HostWindow::destroyWindow() {
    if (std::exchange(m_destroyed, true))
        return;
    m_waitingToBeShown.clear();
    hide();
    if (m_exitOnClose)
        QCoreApplication::quit();
}

void HostWindow::closeEvent(QCloseEvent* event) {
    // Reached only when the application lets the window close.
    event->accept();
    destroyWindow();
}

} // namespace runner
