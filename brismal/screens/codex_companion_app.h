#pragma once

#include "brismal/runtime/companion_controller.h"
#include "brismal/shell/companion_shell.h"

#include <QWidget>

#include <memory>

namespace brismal {

class CompanionHomePage;

// The root of the user interface: holds the shell and shows the home page, its only screen,
// in the program's theme.
class CodexCompanionApp : public QWidget {
public:
    CodexCompanionApp(std::shared_ptr<CompanionShell> shell,
                      CompanionControllerOptions controllerOptions = {}, QWidget* parent = nullptr);

    CompanionHomePage& homePage() const { return *m_home; }
    const std::shared_ptr<CompanionShell>& shell() const { return m_shell; }

private:
    std::shared_ptr<CompanionShell> m_shell;
    CompanionHomePage* m_home;
};

} // namespace brismal
