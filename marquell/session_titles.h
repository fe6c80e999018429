#pragma once

#include "platform/json.h"

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Titles and previews of sessions: the one-line title made from a user message, the fallback
// title of a thread, the titles Codex reports, and the memory of previews per thread. None of
// these rules fails: an unusable input gives no title.
namespace marquell {

namespace json = platform::json;

namespace title_limits {
// Grapheme clusters kept by a short title before "…".
inline constexpr std::size_t shortTitleClusters = 36;
// UTF-16 units of a native title.
inline constexpr std::size_t maxNativeTitleUnits = 500;
inline constexpr std::size_t maxPreviews = 500;
inline constexpr std::size_t maxFallbackKeys = 500;
} // namespace title_limits

// The text when it has at most 36 extended grapheme clusters, else its first 36 followed by
// "…": a cut never splits a cluster (an emoji sequence, a flag, a letter with its marks), so it
// never splits a surrogate pair either.
std::string shortTitle(std::string_view text);

// The title of a user message: its words on one line, without the file-list preamble that Codex
// puts before a request, shortened; else the last path segment of the first named attachment;
// else "图片消息" or "附件消息" for a message of attachments only; "附件消息" for a file list
// without a request; else none.
std::optional<std::string> sessionMessageTitle(std::string_view text,
                                               const json::array& attachments = {});

// A title reported by Codex: a string of at most 500 UTF-16 units that is not blank, untrimmed.
std::optional<std::string> nativeSessionTitle(const json::value& value);

// The preview of a value: the message title of a string, without attachments.
std::optional<std::string> sessionPreview(const json::value& value);

// The title of a Codex thread: the native title of its `name`, else that of the activity row's
// title. `activityTitle` is that row's `title` when the activity source is ready and has a row for
// the thread, else null.
std::optional<std::string> threadTitle(const json::object& thread,
                                       const json::value* activityTitle);

// Gives an agent record a title reported by Codex, unless the user named the agent or the value
// is no native title. Returns whether the record changed; saving and announcing it are the
// caller's.
bool applyNativeSessionTitle(json::object& agent, const json::value& value);

// Remembered fallback titles: the title of the first usable user message of a thread, under the
// key "thread". A new one is made for each use.
class SessionTitleFallbacks {
public:
    static constexpr std::string_view threadKey = "thread";

    // Walks the turns' user messages in order and remembers the first title found. A bounded or
    // pending message ends the walk: its text is not all here, so no later message may stand in.
    void rememberHistory(const json::value& turns);

    std::optional<std::string> operator[](std::string_view key) const;

private:
    void remember(std::string key, std::string title);

    // In writing order; a rewritten key keeps its place.
    std::vector<std::pair<std::string, std::string>> m_titles;
};

// Previews per thread handle, at most 500; the least recently written go first.
class TitlePreviewMemory {
public:
    explicit TitlePreviewMemory(std::size_t capacity = title_limits::maxPreviews)
        : m_capacity(capacity) {}

    // Stores the preview of `value` (sessionPreview) as the newest entry. With `replace` false a
    // handle that has one keeps it. Returns whether the memory changed.
    bool remember(const std::string& handle, const json::value& value, bool replace = true);

    // The handle's preview, or null.
    const std::string* preview(std::string_view handle) const;
    void erase(const std::string& handle);
    void clear();
    std::size_t size() const { return m_index.size(); }

private:
    using Entries = std::list<std::pair<std::string, std::string>>;
    // Lets a handle be looked up from a view, without a copy of its text.
    struct HandleHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    std::size_t m_capacity;
    Entries m_entries; // oldest first
    std::unordered_map<std::string, Entries::iterator, HandleHash, std::equal_to<>> m_index;
};

} // namespace marquell
