#include "tolvane/extensions/speech/speech_vocabulary.h"

#include "platform/async/worker.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/speech/manifest_terms.h"
#include "tolvane/extensions/speech/speech_term.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::extensions::speech {

namespace {

namespace json = platform::json;
using platform::EntryType;
using platform::FileSystem;
using platform::FolderEntry;

constexpr int sentWeight = 4;

bool excludedFolder(const QString& name) {
    static const std::array<QString, 8> excluded = {
        QStringLiteral("node_modules"), QStringLiteral("build"),  QStringLiteral("dist"),
        QStringLiteral("target"),       QStringLiteral("vendor"), QStringLiteral("private"),
        QStringLiteral("test"),         QStringLiteral("tests")};
    return name.startsWith(u'.') ||
           std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

struct Term {
    std::string lower;
    std::string text;
    int weight = 0;
};

// A hash of short UTF-8 keys, eight bytes at a time.
std::uint64_t keyHash(std::string_view key) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15u;
    std::uint64_t hash = key.size() * multiplier;
    std::size_t at = 0;
    for (; at + 8 <= key.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + at, 8);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, key.data() + at, key.size() - at);
    hash = (hash ^ tail) * multiplier;
    return hash ^ (hash >> 32);
}

// A term as the ranking reads it, kept together for the compares.
struct RankedTerm {
    int weight;
    bool ascii;
    std::string_view text;
};

// Whether `a` ranks before `b`: the heavier first, then by text as QString orders it (which for
// ASCII is byte order).
bool ranksBefore(const RankedTerm& a, const RankedTerm& b) {
    if (a.weight != b.weight)
        return a.weight > b.weight;
    return a.ascii && b.ascii ? a.text < b.text : platform::lessAsUtf16(a.text, b.text);
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Terms by lower-cased display form, bounded in number, in the order first met. A table of its
// own and byte compares for ASCII: a std::unordered_map and one UTF-16 compare for all cost the
// walk 5 and 3 percent, with a few percent to spare against its aim.
class TermMap {
public:
    explicit TermMap(std::size_t limit)
        : m_limit(limit) {
        // Room for the usual bound at once, so that neither table grows during the walk.
        const std::size_t expected = std::min<std::size_t>(limit, 2'048);
        m_terms.reserve(expected);
        std::size_t slots = 64;
        while (slots < expected * 2)
            slots *= 2;
        m_slots.resize(slots);
    }

    void add(std::string_view candidate, int weight) { keep(speechTermUtf8(candidate), weight); }

    void add(const QString& candidate, int weight) {
        const std::optional<QString> display = speechTerm(candidate);
        if (display)
            keep(Utf8SpeechTerm{platform::toUtf8(*display), platform::toUtf8(display->toLower())},
                 weight);
    }

    json::array ranked(std::size_t sent) const {
        std::vector<RankedTerm> order;
        order.reserve(m_terms.size());
        for (const Term& term : m_terms)
            order.push_back(RankedTerm{term.weight, isAscii(term.text), term.text});
        // No two terms share a text (each has its own key), so the order is total and the first
        // `sent` after the partition are those a full sort would give.
        const auto kept = order.begin() + static_cast<std::ptrdiff_t>(std::min(sent, order.size()));
        std::nth_element(order.begin(), kept, order.end(), ranksBefore);
        std::sort(order.begin(), kept, ranksBefore);
        json::array out;
        out.reserve(static_cast<std::size_t>(kept - order.begin()));
        for (auto term = order.begin(); term != kept; ++term) {
            json::object sentTerm(out.storage());
            sentTerm.reserve(2);
            sentTerm.emplace("text", term->text);
            sentTerm.emplace("weight", sentWeight);
            out.push_back(std::move(sentTerm));
        }
        return out;
    }

private:
    // A term's index plus one (none when 0), beside its key's hash so that a probe reads the
    // term only when the hashes agree.
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t term = 0;
    };

    void keep(std::optional<Utf8SpeechTerm> term, int weight) {
        if (!term)
            return;
        const std::uint64_t hash = keyHash(term->lower);
        Slot& slot = slotOf(term->lower, hash);
        if (slot.term != 0) {
            Term& found = m_terms[slot.term - 1];
            found.weight = std::max(found.weight, weight) + 1;
            return;
        }
        if (m_terms.size() >= m_limit)
            return;
        m_terms.push_back(Term{std::move(term->lower), std::move(term->display), weight});
        slot = Slot{hash, static_cast<std::uint32_t>(m_terms.size())};
        if (m_terms.size() * 2 > m_slots.size())
            grow();
    }

    // The slot that holds `lower`, or the empty one where it would go (open addressing, linear
    // probing).
    Slot& slotOf(std::string_view lower, std::uint64_t hash) {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = m_slots[at];
            if (slot.term == 0 || (slot.hash == hash && m_terms[slot.term - 1].lower == lower))
                return slot;
        }
    }

    void grow() {
        std::vector<Slot> slots(m_slots.size() * 2);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& slot : m_slots) {
            if (slot.term == 0)
                continue;
            std::size_t at = slot.hash & mask;
            while (slots[at].term != 0)
                at = (at + 1) & mask;
            slots[at] = slot;
        }
        m_slots = std::move(slots);
    }

    std::size_t m_limit;
    std::vector<Term> m_terms;
    std::vector<Slot> m_slots;
};

// A folder the walk searches: its path, and the names that lead to it from the root.
struct SearchedFolder {
    QString path;
    std::vector<QString> names;
};

class Walk {
public:
    Walk(const FileSystem& fileSystem, const files::PathRules& rules, const SpeechLimits& limits)
        : m_fs(fileSystem)
        , m_rules(rules)
        , m_limits(limits)
        , m_terms(limits.distinctTerms) {}

    json::array run(const QString& root) {
        m_root = m_fs.canonicalPath(root);
        m_rootKey = m_rules.key(m_root);
        const QStringList parts = m_rules.components(m_root);
        if (!parts.isEmpty())
            m_terms.add(parts.last(), projectNameWeight);
        const SearchedFolder top{m_root, {}};
        m_folders.push_back(top);
        addChildren(top, m_limits.rootFolders);
        for (const char* name : {"packages", "apps"}) {
            try {
                const SearchedFolder folder = below(top, QString::fromLatin1(name));
                if (m_fs.targetType(folder.path) == EntryType::folder &&
                    m_rules.key(m_fs.canonicalPath(folder.path)) == m_rules.key(folder.path))
                    addChildren(folder, m_limits.allFolders);
            } catch (const platform::FileSystemError&) {
            }
        }
        readManifests();
        return m_terms.ranked(m_limits.sentTerms);
    }

private:
    SearchedFolder below(const SearchedFolder& folder, const QString& name) const {
        SearchedFolder child{m_rules.join(folder.path, name), folder.names};
        child.names.push_back(name);
        return child;
    }

    // Real folders only: a link or junction to elsewhere is not followed.
    void addChildren(const SearchedFolder& folder, std::size_t upTo) {
        for (const FolderEntry& entry :
             speechEntries(folder.path, m_limits.entriesPerListing, m_fs)) {
            if (m_folders.size() >= upTo)
                return;
            if (entry.type != EntryType::folder || excludedFolder(entry.name))
                continue;
            SearchedFolder child = below(folder, entry.name);
            if (m_rules.key(m_fs.canonicalPath(child.path)) == m_rules.key(child.path))
                m_folders.push_back(std::move(child));
        }
    }

    void readManifests() {
        qint64 budget = m_limits.totalBytes;
        std::size_t attempts = 0;
        // Where the file system opens folders, each manifest is opened by name in its folder,
        // itself opened by name from the root: nothing below the root is looked up by its whole
        // path again, and no link on the way is followed. Elsewhere each path is checked.
        std::unique_ptr<platform::OpenFolder> root;
        bool byPath = false;
        try {
            root = m_fs.openFolderWithoutLinks(m_root);
            byPath = !root;
        } catch (const platform::FileSystemError&) {
            // The root is no real folder any more: nothing in it is read.
        }
        for (const SearchedFolder& folder : m_folders) {
            std::unique_ptr<platform::OpenFolder> child;
            const platform::OpenFolder* opened = nullptr;
            bool tried = false;
            for (std::string_view name : manifestNames) {
                if (budget <= 0 || attempts >= m_limits.attempts)
                    return;
                ++attempts;
                try {
                    if (byPath) {
                        readManifest(folder.path, name, budget);
                    } else if (root) {
                        if (!std::exchange(tried, true))
                            opened = openBelow(*root, folder.names, child);
                        if (opened)
                            readManifestIn(*opened, name, budget);
                    }
                } catch (const platform::FileSystemError&) {
                } catch (const ExtensionException&) {
                }
            }
        }
    }

    // The folder that `names` lead to from `root`, through real folders only, held in `held`
    // unless it is the root; none when one of them is missing.
    static const platform::OpenFolder* openBelow(const platform::OpenFolder& root,
                                                 const std::vector<QString>& names,
                                                 std::unique_ptr<platform::OpenFolder>& held) {
        const platform::OpenFolder* folder = &root;
        for (const QString& name : names) {
            held = folder->openFolder(name);
            if (!held)
                return nullptr;
            folder = held.get();
        }
        return folder;
    }

    // The manifest `name` in an opened folder: the file opened is the one whose status bounds
    // the read, and the read shows it unchanged when one byte more than its size gives no more
    // and the entry of its name still has that status, identity included: the same file,
    // neither grown, changed nor replaced by another meanwhile (else it is skipped).
    void readManifestIn(const platform::OpenFolder& folder, std::string_view name, qint64& budget) {
        const QString fileName = platform::toQString(name);
        const std::unique_ptr<platform::OpenFile> file = folder.openFile(fileName);
        if (!file)
            return;
        const platform::FileStatus before = file->status();
        const qint64 size = before.size;
        if (size < 1 || size > m_limits.manifestBytes || size > budget)
            return;
        const QByteArray bytes = file->readAt(0, size + 1);
        if (bytes.size() != size || folder.entryStatus(fileName) != before)
            return;
        budget -= size;
        addTerms(name, bytes);
    }

    // The same by path, for file systems that open no folders.
    void readManifest(const QString& folder, std::string_view name, qint64& budget) {
        const QString joined = m_rules.join(folder, platform::toQString(name));
        const QString resolved = m_fs.canonicalPath(joined);
        const QString key = m_rules.key(resolved);
        if (key == m_rootKey || !m_rules.below(m_rootKey, key) || key != m_rules.key(joined))
            return;
        const qint64 size = m_fs.status(resolved).size;
        if (size < 1 || size > m_limits.manifestBytes || size > budget)
            return;
        const QByteArray bytes = files::readBoundedFileNow(
            resolved, std::min(m_limits.manifestBytes, budget), false, m_fs, m_rules);
        budget -= bytes.size();
        addTerms(name, bytes);
    }

    // Malformed UTF-8 reads as U+FFFD.
    void addTerms(std::string_view name, const QByteArray& bytes) {
        const std::string_view raw(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const bool valid = platform::isValidUtf8(raw);
        const std::string decoded = valid ? std::string() : platform::decodeUtf8Lossy(raw);
        manifestTermsUtf8(
            name, valid ? raw : std::string_view(decoded),
            [this](std::string_view candidate, int weight) { m_terms.add(candidate, weight); });
    }

    const FileSystem& m_fs;
    const files::PathRules& m_rules;
    const SpeechLimits& m_limits;
    TermMap m_terms;
    QString m_root;
    QString m_rootKey;
    std::vector<SearchedFolder> m_folders;
};

} // namespace

std::vector<FolderEntry> speechEntries(const QString& folder, std::size_t limit,
                                       const FileSystem& fileSystem) {
    std::vector<FolderEntry> entries = fileSystem.listFolderFirst(folder, limit);
    // QString compares UTF-16 code units, a prefix first.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

json::array collectSpeechVocabularyNow(const QString& root, const FileSystem& fileSystem,
                                       const files::PathRules& rules, const SpeechLimits& limits) {
    Walk walk(fileSystem, rules, limits);
    return walk.run(root);
}

QCoro::Task<json::array> collectSpeechVocabulary(QString root, const FileSystem& fileSystem,
                                                 const files::PathRules& rules,
                                                 SpeechLimits limits) {
    const FileSystem* fs = &fileSystem;
    const files::PathRules* pathRules = &rules;
    auto work = [root = std::move(root), fs, pathRules, limits] {
        return collectSpeechVocabularyNow(root, *fs, *pathRules, limits);
    };
    co_return co_await platform::runOnWorker(std::move(work));
}

} // namespace tolvane::extensions::speech
