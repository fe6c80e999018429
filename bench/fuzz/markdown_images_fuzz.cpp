// A Markdown text from an agent's reply: the image sources it names, as the image service reads
// them before looking any of them up.
#include "tolvane/extensions/images/markdown_images.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view markdown(reinterpret_cast<const char*>(data), size);
    for (const std::string& source : tolvane::extensions::images::markdownImageSources(markdown)) {
        // Sources come escaped: no raw space, backslash or byte outside ASCII.
        for (const char c : source)
            if (c == ' ' || c == '\\' || static_cast<unsigned char>(c) >= 0x80)
                std::abort();
    }
    return 0;
}
