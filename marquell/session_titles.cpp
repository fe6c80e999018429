/*
 * Makes one-line session titles and previews from message text, attachments and the names that
 * Codex reports. Message text goes through sessionMessageTitle: it is trimmed, freed of a
 * file-list preamble, put on one line and cut, and attachments are consulted only when no words
 * remain. Reported names go through nativeSessionTitle, which accepts or refuses a string without
 * editing it. SessionTitleFallbacks sends a thread's user messages down the first path.
 * TitlePreviewMemory keeps previews in a list for their age and a map for lookup, and the two must
 * change together.
 */
#include "marquell/session_titles.h"

#include "marquell/marquell_texts.h"
#include "marquell/thread_items.h"
#include "platform/text.h"

#include <QString>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <initializer_list>

using namespace Qt::StringLiterals;

namespace marquell {

namespace {

// White space as the phone's trim and "\s" see it: ECMAScript's WhiteSpace (the Zs letters
// included) and LineTerminator. QChar::isSpace differs at U+0085 and U+FEFF.
bool isSpace(char16_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString trimmed(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text[begin].unicode()))
        ++begin;
    while (end > begin && isSpace(text[end - 1].unicode()))
        --end;
    return text.mid(begin, end - begin).toString();
}

bool isBlank(QStringView text) {
    return trimmed(text).isEmpty();
}

// Every run of white space as one space, trimmed.
QString collapsed(QStringView text) {
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (isSpace(c.unicode())) {
            // A run is only noted here and written when a further letter comes, so one at the end
            // is never written and one at the start finds out empty. "  a  b " becomes "a b".
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace)
            out.append(u' ');
        pendingSpace = false;
        out.append(c);
    }
    return out;
}

const QString kFileListHeader = u"# Files mentioned by the user:"_s;

// What follows the first blank line, trimmed; empty when there is none. A blank line is a line
// break, optional white space and another line break, so it is found where the white space after
// a line break holds a further one.
QString afterFirstBlankLine(const QString& text) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        if (text[i] != u'\n')
            continue;
        qsizetype j = i + 1;
        for (; j < size && isSpace(text[j].unicode()); ++j) {
            // Trimming also removes the rest of the blank line. In "x\n \ny" the break at 1 is
            // followed by a space at 2 and a break at 3, so " \ny" is trimmed to "y".
            if (text[j] == u'\n')
                return trimmed(QStringView(text).mid(i + 1));
        }
        i = j - 1;
    }
    return {};
}

// Drops a leading "# My request for Codex:" or "## My request for Codex:" and the white space
// after it.
QString withoutRequestHeader(const QString& text) {
    static const QString words = u" My request for Codex:"_s;
    if (!text.startsWith(u'#'))
        return text;
    // With three signs i is 2 and the next character is "#", which does not match, so the text is
    // returned whole.
    qsizetype i = text.startsWith(u"##") ? 2 : 1;
    if (QStringView(text).mid(i).startsWith(words)) {
        i += words.size();
        while (i < text.size() && isSpace(text[i].unicode()))
            ++i;
        return text.mid(i);
    }
    return text;
}

QString shortTitleOf(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (std::size_t clusters = 0; clusters < title_limits::shortTitleClusters; ++clusters) {
        position = finder.toNextBoundary();
        // Reaching the end within 36 steps means nothing has to be cut. With exactly 36 clusters
        // the last step lands on text.size() and the text stays whole; with 37 the loop runs out
        // and the ellipsis is added. An empty text gives a negative position at once.
        if (position < 0 || position >= text.size())
            return text;
    }
    return text.left(position) + u'\u2026';
}

// The value that a "??" chain of the phone's runtime reads: present and not null.
const json::value* presentAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

bool isImageAttachment(const json::value& attachment) {
    if (!attachment.is_object())
        return false;
    const json::object& fields = attachment.get_object();
    const json::value* mime = presentAt(fields, "mime");
    if (!mime)
        mime = presentAt(fields, "mimeType");
    if (mime && mime->is_string() && std::string_view(mime->get_string()).starts_with("image/"))
        return true;
    // Unlike the prefix test above, this ignores letter case and accepts the word anywhere, so
    // "localImage" counts.
    const json::value* type = presentAt(fields, "type");
    return type && type->is_string() &&
           platform::toQString(type->get_string()).toLower().contains(u"image");
}

// Tries all three keys of one attachment before the next, so an early attachment with only a path
// wins over a later one with a name.
std::optional<QString> attachmentTitle(const json::array& attachments) {
    for (const json::value& attachment : attachments) {
        if (!attachment.is_object())
            continue;
        for (const std::string_view key : {"name", "fileName", "path"}) {
            const json::string* value = platform::jsonString(attachment.get_object(), key);
            if (!value)
                continue;
            QString name = platform::toQString(*value);
            if (isBlank(name))
                continue;
            name.replace(u'\\', u'/');
            // Without a slash lastIndexOf gives -1, and adding 1 keeps the whole name.
            // "docs/a.png" gives "a.png"; a value ending in a slash gives an empty segment, so the
            // next key is tried.
            const QString segment = collapsed(QStringView(name).mid(name.lastIndexOf(u'/') + 1));
            if (!segment.isEmpty())
                return shortTitleOf(segment);
        }
    }
    return std::nullopt;
}

bool isTextPart(const json::object& part) {
    const json::string* type = platform::jsonString(part, "type");
    if (!type)
        return false;
    for (const std::string_view kind : {"text", "inputText", "input_text", "output_text"}) {
        if (*type == kind)
            return true;
    }
    return false;
}

std::string toUtf8(const QString& text) {
    return platform::toUtf8(text);
}

} // namespace

std::string shortTitle(std::string_view text) {
    return toUtf8(shortTitleOf(platform::toQString(text)));
}

std::optional<std::string> sessionMessageTitle(std::string_view input,
                                               const json::array& attachments) {
    QString text = trimmed(platform::toQString(input));
    // Kept in a flag because text is overwritten next and the last fallback still needs to know.
    const bool fileList = text.startsWith(kFileListHeader);
    // Without a blank line after the list the text becomes empty, so the listed files never serve
    // as the title and the attachment rules below decide.
    if (fileList)
        text = withoutRequestHeader(afterFirstBlankLine(text));
    text = collapsed(text);
    if (!text.isEmpty())
        return toUtf8(shortTitleOf(text));
    if (std::optional<QString> title = attachmentTitle(attachments))
        return toUtf8(*title);
    if (!attachments.empty()) {
        for (const json::value& attachment : attachments) {
            if (isImageAttachment(attachment))
                return std::string(texts::imageMessage);
        }
        return std::string(texts::attachmentMessage);
    }
    if (fileList)
        return std::string(texts::attachmentMessage);
    return std::nullopt;
}

std::optional<std::string> nativeSessionTitle(const json::value& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string_view text = value.get_string();
    // The limit counts UTF-16 units, not bytes: 500 letters of three UTF-8 bytes each are 1500
    // bytes and still pass.
    if (platform::utf16Length(text) > title_limits::maxNativeTitleUnits ||
        isBlank(platform::toQString(text)))
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> sessionPreview(const json::value& value) {
    if (!value.is_string())
        return std::nullopt;
    return sessionMessageTitle(value.get_string());
}

std::optional<std::string> threadTitle(const json::object& thread,
                                       const json::value* activityTitle) {
    // A name that is present but unusable, such as null or a blank string, does not end the
    // search.
    if (const json::value* name = thread.if_contains("name")) {
        if (std::optional<std::string> title = nativeSessionTitle(*name))
            return title;
    }
    if (activityTitle)
        return nativeSessionTitle(*activityTitle);
    return std::nullopt;
}

bool applyNativeSessionTitle(json::object& agent, const json::value& value) {
    const json::string* source = platform::jsonString(agent, "titleSource");
    if (source && *source == "user")
        return false;
    const std::optional<std::string> title = nativeSessionTitle(value);
    if (!title)
        return false;
    const json::string* current = platform::jsonString(agent, "title");
    // Text and source must both match to count as unchanged. The same title without a source is
    // written again so that its source becomes "provider", and the caller is told of a change.
    if (current && *current == *title && source && *source == "provider")
        return false;
    // source and current point into agent, so they must not be read once these writes begin.
    agent["title"] = *title;
    agent["titleSource"] = "provider";
    return true;
}

// The visitor's result steers the walk: false goes on to the next item, true ends it. If no title
// is found, one remembered by an earlier call stays.
void SessionTitleFallbacks::rememberHistory(const json::value& turns) {
    if (!turns.is_array())
        return;
    // The first user message with a title gives it; one whose text is not all here ends the walk.
    visitThreadItems(turns.get_array(), [&](const json::object&, const json::object& item) {
        const json::string* type = platform::jsonString(item, "type");
        if (!type || *type != "userMessage")
            return false;
        if (platform::jsonString(item, "contentRef") ||
            platform::jsonBool(item, "contentPending") == true)
            return true;

        std::string text;
        json::array attachments;
        if (const json::array* content = platform::jsonArray(item, "content")) {
            bool first = true;
            for (const json::value& part : *content) {
                if (!part.is_object())
                    continue;
                if (!isTextPart(part.get_object())) {
                    attachments.push_back(part);
                    continue;
                }
                const json::string* partText = platform::jsonString(part.get_object(), "text");
                if (!partText)
                    continue;
                // The flag, not text.empty(), decides on the separator, so an empty first part
                // still gets its line break. Joined parts can form a blank line: "a\n" and "b"
                // give "a\n\nb".
                if (!first)
                    text.push_back('\n');
                first = false;
                text.append(*partText);
            }
        }
        // The item's own text stands in only when the parts gave nothing but white space; the
        // attachments gathered above are kept.
        const json::string* ownText = platform::jsonString(item, "text");
        if (ownText && isBlank(platform::toQString(text)))
            text = std::string(*ownText);

        std::optional<std::string> title = sessionMessageTitle(text, attachments);
        if (title)
            remember(std::string(threadKey), std::move(*title));
        return title.has_value();
    });
}

std::optional<std::string> SessionTitleFallbacks::operator[](std::string_view key) const {
    for (const auto& [name, title] : m_titles) {
        if (name == key)
            return title;
    }
    return std::nullopt;
}

void SessionTitleFallbacks::remember(std::string key, std::string title) {
    for (auto& [name, existing] : m_titles) {
        if (name == key) {
            existing = std::move(title);
            return;
        }
    }
    m_titles.emplace_back(std::move(key), std::move(title));
    if (m_titles.size() > title_limits::maxFallbackKeys)
        m_titles.erase(m_titles.begin());
}

bool TitlePreviewMemory::remember(const std::string& handle, const json::value& value,
                                  bool replace) {
    const auto found = m_index.find(handle);
    if (!replace && found != m_index.end())
        return false;
    // Made before anything is removed, so a value without a preview leaves the handle's present
    // one in place.
    std::optional<std::string> preview = sessionPreview(value);
    if (!preview)
        return false;
    if (found != m_index.end()) {
        // An equal preview leaves the entry where it is, so it does not become the newest.
        if (found->second->second == *preview)
            return false;
        // The list entry goes first, because found holds its position and is invalid once the map
        // entry is erased.
        m_entries.erase(found->second);
        m_index.erase(found);
    }
    m_entries.emplace_back(handle, std::move(*preview));
    m_index[handle] = std::prev(m_entries.end());
    while (m_entries.size() > m_capacity) {
        // The map entry must go before the list entry, since its key is read from the front of the
        // list.
        m_index.erase(m_entries.front().first);
        m_entries.pop_front();
    }
    return true;
}

// The pointer leads into a list entry: changes to other handles leave it valid, but it dangles
// once this entry is replaced, pushed out or erased.
const std::string* TitlePreviewMemory::preview(std::string_view handle) const {
    const auto found = m_index.find(handle);
    return found == m_index.end() ? nullptr : &found->second->second;
}

void TitlePreviewMemory::erase(const std::string& handle) {
    const auto found = m_index.find(handle);
    if (found == m_index.end())
        return;
    m_entries.erase(found->second);
    m_index.erase(found);
}

void TitlePreviewMemory::clear() {
    m_entries.clear();
    m_index.clear();
}

} // namespace marquell
