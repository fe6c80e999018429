#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::extensions::speech {

// The display form of a word a manifest or README offers to the phone's speech recognizer, or
// none when it must not leave the desktop or would not help: a package scope ("@scope/") and an
// owner ("owner/") are dropped; anything that looks like a web address, an e-mail address, a
// path, an assignment, a long number, a secret, a hex id or a sentence is refused. Known names
// get their usual spelling ("next" gives "Next.js"); otherwise "_" and "-" become spaces.
std::optional<QString> speechTerm(const QString& candidate);

// A kept word in UTF-8: its display form and that form in lower case.
struct Utf8SpeechTerm {
    std::string display;
    std::string lower;
};

// The same for UTF-8 text (a malformed part reads as U+FFFD): the display form `speechTerm`
// gives for the text as a QString, and the QString's lower case of it.
std::optional<Utf8SpeechTerm> speechTermUtf8(std::string_view candidate);

} // namespace tolvane::extensions::speech
