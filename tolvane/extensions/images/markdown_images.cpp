/*
 * Parses Markdown into a cmark tree and gathers the image destinations from it.
 * markdownImageSources sets up the parser and owns the tree, collect walks it depth first so that
 * sources come out in reading order, and holdsRawHtml lets collect drop whole paragraphs. Each
 * destination is escaped on its way into the result; repeated images are kept as repeated entries.
 */
#include "tolvane/extensions/images/markdown_images.h"

#include "platform/regex.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <memory>
#include <mutex>

namespace tolvane::extensions::images {

namespace {

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};

bool hrefSafe(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The percent sign counts as safe, so existing escapes are not escaped twice: "a%20b" stays as
    // it is, and "a b" becomes the same text.
    static constexpr std::string_view safe = "-_.+!*'(),%#@?=;:/&$~";
    return safe.find(static_cast<char>(c)) != std::string_view::npos;
}

// The destination as the HTML renderer escapes it.
std::string escapedDestination(std::string_view url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char raw : url) {
        // Where char is signed, bytes from 0x80 up are negative and would index outside hex. As
        // unsigned, the byte 0xC3 gives "%C3".
        const auto c = static_cast<unsigned char>(raw);
        if (hrefSafe(c)) {
            out.push_back(raw);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

bool holdsRawHtml(cmark_node* node) {
    static const platform::Regex rawHtml("<!--|</?[A-Za-z][^>]*>");
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        const cmark_node_type type = cmark_node_get_type(child);
        // Plain text is tested as well as inline HTML, so text that merely reads like a tag also
        // counts. The literal of a code span is not looked at.
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_HTML_INLINE) {
            const char* literal = cmark_node_get_literal(child);
            if (literal && rawHtml.search(literal))
                return true;
        }
        // HTML may sit deeper, inside emphasis, a link or an image's alternative text, so the
        // children are searched too.
        if (holdsRawHtml(child))
            return true;
    }
    return false;
}

void collect(cmark_node* node, std::vector<std::string>& sources) {
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        switch (cmark_node_get_type(child)) {
        case CMARK_NODE_CODE:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK:
            break;
        case CMARK_NODE_IMAGE:
            // The walk does not go into an image, so an image nested in its alternative text is
            // not listed.
            if (const char* url = cmark_node_get_url(child))
                sources.push_back(escapedDestination(url));
            break;
        case CMARK_NODE_PARAGRAPH:
            // One piece of raw HTML drops every image of the paragraph. Headings and table cells
            // reach the default case and are not tested this way.
            if (!holdsRawHtml(child))
                collect(child, sources);
            break;
        default:
            collect(child, sources);
        }
    }
}

} // namespace

std::vector<std::string> markdownImageSources(std::string_view markdown) {
    static std::once_flag registered;
    // The extensions must be registered before they can be found by name below. The registry is
    // shared by the whole process, and call_once makes simultaneous first callers wait for it.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    const int options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(options));
    static constexpr std::array<const char*, 3> extensions = {"table", "strikethrough", "autolink"};
    for (const char* name : extensions) {
        // An extension that is not found is passed over, and the text is then parsed without that
        // syntax.
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    // The finished tree is separate from the parser and has to be freed on its own.
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    std::vector<std::string> sources;
    if (document)
        collect(document.get(), sources);
    return sources;
}

} // namespace tolvane::extensions::images
