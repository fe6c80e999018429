#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace testing_tls {

class TestTls;

// The CA file a stand-in program is asked to write with "--ca-file FILE" (empty when it is not
// asked); none, after the usage line went to the standard error, for any other arguments.
std::optional<QString> caFileOption(const QStringList& arguments, const char* program);

// Copies the test CA's PEM file to `target` (nothing for an empty one); false, after saying so
// on the standard error, when it cannot.
bool copyCaFile(const TestTls& tls, const QString& target, const char* program);

} // namespace testing_tls
