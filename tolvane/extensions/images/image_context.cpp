/*
 * Collects the image sources that a thread's items mention and offers them through ImageContext.
 * The collectors walk the items of all turns in order, and each picks the item types it needs.
 * referenceContext gives a context to look references up in: with a loader it loads another thread
 * through a shared memo, without one it reuses the thread at hand.
 */
#include "tolvane/extensions/images/image_context.h"

#include "tolvane/extensions/images/markdown_images.h"

namespace tolvane::extensions::images {

namespace {

namespace json = platform::json;

// Accepts a type name with a small or capital first letter: "imageView" matches "imageView" and
// "ImageView", but not "image_view".
bool isType(const json::object& item, std::string_view lowerCamel) {
    const json::string* type = platform::jsonString(item, "type");
    if (!type || type->empty() || lowerCamel.empty())
        return false;
    std::string upper(lowerCamel);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    return *type == lowerCamel || *type == upper;
}

// The map items of every map turn, in order.
template <typename Visit> void forEachItem(const json::object& thread, Visit visit) {
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (!turns)
        return;
    for (const json::value& turn : *turns) {
        const json::object* turnMap = turn.if_object();
        // Turns that are no objects or have no items array are skipped, and the later ones are
        // still visited.
        const json::array* items = turnMap ? platform::jsonArray(*turnMap, "items") : nullptr;
        if (!items)
            continue;
        for (const json::value& item : *items) {
            if (const json::object* map = item.if_object())
                visit(*map);
        }
    }
}

// A key that is missing or holds no text adds nothing, so callers can try several spellings in a
// row.
void addText(std::vector<std::string>& out, const json::object& map, std::string_view key) {
    if (const json::string* text = platform::jsonString(map, key))
        out.emplace_back(*text);
}

QCoro::Task<std::shared_ptr<const ImageContext>> loadedContext(ThreadLoader loader,
                                                               QString workspace) {
    auto reading = loader();
    SharedThread thread = co_await std::move(reading);
    // The new context gets no loader, so calling referenceContext on it stays with the loaded
    // thread instead of loading again.
    co_return std::make_shared<const ImageContext>(std::move(workspace), std::move(thread));
}

} // namespace

ImageContext::ImageContext(QString workspace, json::object thread, ThreadLoader loader)
    : m_workspace(std::move(workspace))
    , m_thread(std::make_shared<const json::object>(std::move(thread)))
    , m_loader(std::move(loader))
    , m_loaded(std::make_shared<platform::Memo<std::shared_ptr<const ImageContext>>>()) {}

ImageContext::ImageContext(QString workspace, SharedThread thread)
    : m_workspace(std::move(workspace))
    , m_thread(std::move(thread))
    , m_loaded(std::make_shared<platform::Memo<std::shared_ptr<const ImageContext>>>()) {}

QCoro::Task<std::shared_ptr<const ImageContext>> ImageContext::referenceContext() {
    // The new context shares the thread by pointer, so no JSON is copied.
    if (!m_loader)
        co_return std::make_shared<const ImageContext>(m_workspace, m_thread);
    // The coroutine takes copies: the memo outlives this call's closure.
    auto load = [loader = m_loader, workspace = m_workspace] {
        return loadedContext(loader, workspace);
    };
    // Calls go through the one memo in m_loaded, which copies of this context share too.
    const platform::Future<std::shared_ptr<const ImageContext>> loaded =
        m_loaded->run(std::move(load));
    co_return co_await loaded;
}

std::vector<std::string> ImageContext::imageSources() const {
    return codexThreadImageSources(*m_thread);
}

std::vector<std::string> ImageContext::viewedImageSources() const {
    return codexThreadViewedImageSources(*m_thread);
}

// Keeps the order of the items and does not remove duplicates: an imageGeneration item with
// savedPath "a.png" and a result object whose path is "a.png" gives "a.png" twice.
std::vector<std::string> codexThreadImageSources(const json::object& thread) {
    std::vector<std::string> sources;
    forEachItem(thread, [&sources](const json::object& item) {
        if (isType(item, "agentMessage")) {
            if (const json::string* text = platform::jsonString(item, "text")) {
                for (std::string& source : markdownImageSources(*text))
                    sources.push_back(std::move(source));
            }
        }
        if (isType(item, "imageView"))
            addText(sources, item, "path");
        if (isType(item, "imageGeneration")) {
            addText(sources, item, "savedPath");
            addText(sources, item, "saved_path");
            // The result may be text or an object. Text is taken here and an object's keys below,
            // so at most one of the two adds anything.
            addText(sources, item, "result");
            if (const json::object* result = platform::jsonObject(item, "result")) {
                for (std::string_view key : {"path", "savedPath", "saved_path", "url"})
                    addText(sources, *result, key);
            }
        }
    });
    return sources;
}

// Narrower than codexThreadImageSources: images that were merely linked in a message or generated
// are left out.
std::vector<std::string> codexThreadViewedImageSources(const json::object& thread) {
    std::vector<std::string> sources;
    forEachItem(thread, [&sources](const json::object& item) {
        if (isType(item, "imageView"))
            addText(sources, item, "path");
    });
    return sources;
}

} // namespace tolvane::extensions::images
