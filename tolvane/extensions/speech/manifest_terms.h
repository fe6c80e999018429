#pragma once

#include <QString>

#include <functional>
#include <string_view>

namespace tolvane::extensions::speech {

// Weights that rank the words of a workspace; a word met again ranks above both.
inline constexpr int projectNameWeight = 70;
inline constexpr int dependencyWeight = 60;
inline constexpr int readmeSpanWeight = 30;

// The manifests read in each folder, in the order tried.
inline constexpr std::string_view manifestNames[] = {
    "package.json", "pubspec.yaml", "pyproject.toml", "requirements.txt",
    "Cargo.toml",   "go.mod",       "composer.json",  "README.md"};

// Receives one candidate word with its weight.
using AddTerm = std::function<void(const QString& candidate, int weight)>;
// The same with the word as UTF-8 text, valid unless the manifest held it malformed.
using AddUtf8Term = std::function<void(std::string_view candidate, int weight)>;

// Passes the project name and dependency names of one manifest (by its file name, one of
// `manifestNames`), or the inline code spans of a README, to `add`. Text that does not parse
// gives no words; never fails.
void manifestTerms(std::string_view name, std::string_view text, const AddTerm& add);

// The same words as UTF-8 text; `add` sees each as its QString would read.
void manifestTermsUtf8(std::string_view name, std::string_view text, const AddUtf8Term& add);

} // namespace tolvane::extensions::speech
