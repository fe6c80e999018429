/*
 * Places the company's folder under the local application data, and passes an empty base on as
 * empty.
 */
#include "brismal/runtime/desktop_folders.h"

#include "brismal/runtime/product_info.h"
#include "platform/text.h"

#include <QDir>

namespace brismal {

QString companyLocalFolder() {
    const QString base = localApplicationDataFolder();
    return base.isEmpty() ? QString() : QDir(base).filePath(platform::toQString(companyName));
}

} // namespace brismal
