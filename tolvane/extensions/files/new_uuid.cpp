/*
 * Converts the platform's version-4 UUID from std::string to QString.
 */
#include "tolvane/extensions/files/new_uuid.h"

#include "platform/random.h"

namespace tolvane::extensions::files {

QString newUuid() {
    return QString::fromStdString(platform::uuidV4());
}

} // namespace tolvane::extensions::files
