// One manifest of a workspace as the speech vocabulary reads it: the first byte picks the kind
// (package.json, pubspec.yaml, ..., README.md), the rest is the file's text. Every word handed on
// carries one of the weights of its kind.
#include "tolvane/extensions/speech/manifest_terms.h"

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
    return 0;
}
