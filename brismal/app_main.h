#pragma once

#include "brismal/app_host.h"

#include <QCoroTask>

#include <string>
#include <vector>

namespace brismal {

// The application's entry routine over the host's window: applies the theme, hides the system
// title bar (the program draws its own, caption buttons included), sets the minimum size, loads
// the shell preferences (their defaults, unsaved, when the store cannot be read, so the program
// still comes up and the home page shows what failed), creates the shell and puts the home page
// into the window, which then starts the runtime.
QCoro::Task<void> runApplication(AppHost& host, std::vector<std::string> arguments);

} // namespace brismal
