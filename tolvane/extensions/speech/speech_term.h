#pragma once

#include <QString>

#include <optional>

namespace tolvane::extensions::speech {

// The display form of a word a manifest or README offers to the phone's speech recognizer, or
// none when it must not leave the desktop or would not help: a package scope ("@scope/") and an
// owner ("owner/") are dropped; anything that looks like a web address, an e-mail address, a
// path, an assignment, a long number, a secret, a hex id or a sentence is refused. Known names
// get their usual spelling ("next" gives "Next.js"); otherwise "_" and "-" become spaces.
std::optional<QString> speechTerm(const QString& candidate);

} // namespace tolvane::extensions::speech
