// The application library's one entry point, which the native runner looks up by name.
#include "brismal/app_host.h"
#include "brismal/app_main.h"
#include "platform/async/detach.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <string>
#include <type_traits>
#include <vector>

namespace {
Q_LOGGING_CATEGORY(libraryLog, "pelvaro.app.library")
}

extern "C" Q_DECL_EXPORT int pelvaro_app_main(brismal::AppHost* host, int argc,
                                              const char* const* argv) {
    if (!host || argc < 0)
        return 1;
    // Copied, as the caller's argv may be gone while the coroutine still runs.
    std::vector<std::string> arguments(argv, argv + argc);
    platform::detach(brismal::runApplication(*host, std::move(arguments)), libraryLog,
                     "the application");
    // Zero tells only that the application was started, not how it ends.
    return 0;
}

// Breaks the build when this signature and the runner's AppEntry part ways.
static_assert(std::is_same_v<decltype(&pelvaro_app_main), brismal::AppEntry>);
