#pragma once

#include "testing/model_server/codex_home.h"

#include <QProcessEnvironment>
#include <QString>

namespace testing_wine {

// Wine's drive Z: is the root of this machine's file system.
QString windowsPath(const QString& path);

// Makes `prefix` a Wine prefix in which the Windows Codex CLI runs (prepare-prefix); a prefix
// made so before is left as it is. False, with what the script printed in `failure`, when not.
bool preparePrefix(const QString& prefix, QString& failure);

// The system environment for Wine programs in `prefix`, quiet and without Mono or Gecko.
QProcessEnvironment wineEnvironment(const QString& prefix);

// What the Windows Codex CLI needs in its home under Wine: an installation id before its first
// start (Wine answers Codex's unlock of an empty one with a failure Codex does not expect) and the
// unelevated sandbox, which keeps the workspace writable. False when a file cannot be written.
bool prepareWindowsCodexHome(const testing_support::CodexHome& home);

// The platform package's target folder in an npm layout's `nodeModules`: its bin\codex.exe is
// the Windows Codex CLI.
QString codexTargetFolder(const QString& nodeModules);

} // namespace testing_wine
