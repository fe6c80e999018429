#include "brismal/runtime/secure_store_file.h"

#include <QDateTime>

namespace brismal {

QString secureStoreAsideName(const QString& path, int attempt) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'.'zzz'Z'"));
    QString name = path + QStringLiteral(".unreadable-") + stamp;
    if (attempt > 1)
        name += QLatin1Char('-') + QString::number(attempt);
    return name;
}

} // namespace brismal
