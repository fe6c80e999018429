// One manifest of a workspace as the speech vocabulary reads it: the first byte picks the kind
// (package.json, pubspec.yaml, ..., README.md), the rest is the file's text. Every word handed on
// carries one of the weights of its kind, and the walk's UTF-8 check of each word keeps or
// refuses it as the QString check does, with the same display form.
#include "platform/text.h"
#include "tolvane/extensions/speech/manifest_terms.h"
#include "tolvane/extensions/speech/speech_term.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace speech = tolvane::extensions::speech;
    if (size == 0)
        return 0;
    const std::string_view name = speech::manifestNames[data[0] % std::size(speech::manifestNames)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t words = 0;
    speech::manifestTerms(name, text, [&](const QString&, int weight) {
        ++words;
        if (weight != speech::projectNameWeight && weight != speech::dependencyWeight &&
            weight != speech::readmeSpanWeight)
            std::abort();
    });
    if (words > size)
        std::abort();
    std::size_t utf8Words = 0;
    speech::manifestTermsUtf8(name, text, [&](std::string_view candidate, int) {
        ++utf8Words;
        const std::optional<QString> expected = speech::speechTerm(platform::toQString(candidate));
        const std::optional<speech::Utf8SpeechTerm> term = speech::speechTermUtf8(candidate);
        if (term.has_value() != expected.has_value() ||
            (term && (term->display != platform::toUtf8(*expected) ||
                      term->lower != platform::toUtf8(expected->toLower()))))
            std::abort();
    });
    if (utf8Words != words)
        std::abort();
    return 0;
}
