#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::extensions::images {

// The sources of the images a Markdown text shows, in order, parsed with GitHub's rules (tables,
// strikethrough, autolinks, footnotes, inline HTML). Images in code are no sources, nor are
// those of a paragraph that holds raw HTML. Destinations come escaped as the HTML renderer
// writes them (spaces, backslashes and non-ASCII bytes percent-encoded), so a Windows path
// written with backslashes names no file.
std::vector<std::string> markdownImageSources(std::string_view markdown);

} // namespace tolvane::extensions::images
