#pragma once

#include <optional>
#include <string>

namespace tolvane::extensions {

// Who hears of one attention event: the one client whose connections show the in-app notice,
// and whether a push goes out instead.
struct NotificationPlan {
    std::optional<std::string> inAppClientId;
    bool push = false;

    bool operator==(const NotificationPlan&) const = default;
};

} // namespace tolvane::extensions
