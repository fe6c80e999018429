#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tolvane::codex {

// Environment variables in the order they were set; a name (compared exactly) appears once.
// Lookups ignore case, so on Windows "Path" and "PATH" both count (see environmentValue).
using CodexEnvironment = std::vector<std::pair<QString, QString>>;

// The value of the last entry whose name equals `name` without regard to case, when that value
// is not empty.
std::optional<QString> environmentValue(const CodexEnvironment& environment, const QString& name);

// Replaces the value of the entry named exactly `name`, or appends one.
void setEnvironmentValue(CodexEnvironment& environment, const QString& name, QString value);

// `base` with every entry of `overlay` added or replaced.
CodexEnvironment overlayEnvironment(CodexEnvironment base, const CodexEnvironment& overlay);

// This process's environment.
CodexEnvironment systemCodexEnvironment();

// Where the raw machine and user search-path values come from; the host's registry by default.
using SearchPathReader = std::function<QStringList()>;

// The separator of entries in `PATH` on this host: ";" on Windows, ":" elsewhere.
QChar hostSearchPathSeparator();

// A copy of `environment` whose `PATH` is the registry's machine and user values (with their
// %NAME% references expanded from `environment`) followed by the given `PATH`, split, without
// empty parts and repeats. Unchanged when that text is empty or holds a NUL. Never fails.
QCoro::Task<CodexEnvironment>
resolveCodexSearchEnvironment(CodexEnvironment environment, SearchPathReader reader = {},
                              QChar separator = hostSearchPathSeparator());

} // namespace tolvane::codex
