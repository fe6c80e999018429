/*
 * Reads the optional CA-file argument and later writes the test CA's PEM there, reporting problems
 * on standard error.
 */
#include "testing/test_tls/ca_file_option.h"

#include "testing/test_tls/test_tls.h"

#include <QFile>

#include <iostream>

namespace testing_tls {

std::optional<QString> caFileOption(const QStringList& arguments, const char* program) {
    QString target;
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == QStringLiteral("--ca-file") && index + 1 < arguments.size()) {
            // Steps over the value just taken; when the option is repeated, the last file wins.
            target = arguments[++index];
        } else {
            std::cerr << "usage: " << program << " [--ca-file FILE]\n";
            return std::nullopt;
        }
    }
    return target;
}

bool copyCaFile(const TestTls& tls, const QString& target, const char* program) {
    if (target.isEmpty())
        return true;
    // QFile::copy refuses to overwrite, so a file from an earlier run must go first.
    QFile::remove(target);
    if (QFile::copy(tls.caFile(), target))
        return true;
    std::cerr << program << ": cannot write " << target.toStdString() << '\n';
    return false;
}

} // namespace testing_tls
