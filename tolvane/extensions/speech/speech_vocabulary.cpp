#include "tolvane/extensions/speech/speech_vocabulary.h"

#include "platform/async/worker.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/speech/manifest_terms.h"
#include "tolvane/extensions/speech/speech_term.h"

#include <QHash>

#include <algorithm>
#include <array>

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
    QString text;
    int weight = 0;
};

// Terms by lower-cased display form, bounded in number.
class TermMap {
public:
    explicit TermMap(std::size_t limit)
        : m_limit(limit) {}

    void add(const QString& candidate, int weight) {
        const std::optional<QString> display = speechTerm(candidate);
        if (!display)
            return;
        const QString key = display->toLower();
        auto found = m_terms.find(key);
        if (found == m_terms.end()) {
            if (static_cast<std::size_t>(m_terms.size()) >= m_limit)
                return;
            m_terms.insert(key, Term{*display, weight});
            return;
        }
        found->weight = std::max(found->weight, weight) + 1;
    }

    json::array ranked(std::size_t sent) const {
        std::vector<Term> terms(m_terms.cbegin(), m_terms.cend());
        std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
            return a.weight != b.weight ? a.weight > b.weight : a.text < b.text;
        });
        json::array out;
        for (std::size_t i = 0; i < terms.size() && i < sent; ++i)
            out.push_back(
                json::object{{"text", platform::toUtf8(terms[i].text)}, {"weight", sentWeight}});
        return out;
    }

private:
    std::size_t m_limit;
    QHash<QString, Term> m_terms;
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
        m_folders.push_back(m_root);
        addChildren(m_root, m_limits.rootFolders);
        for (const char* name : {"packages", "apps"}) {
            try {
                const QString folder = m_rules.join(m_root, QString::fromLatin1(name));
                if (m_fs.targetType(folder) == EntryType::folder &&
                    m_rules.key(m_fs.canonicalPath(folder)) == m_rules.key(folder))
                    addChildren(folder, m_limits.allFolders);
            } catch (const platform::FileSystemError&) {
            }
        }
        readManifests();
        return m_terms.ranked(m_limits.sentTerms);
    }

private:
    // Real folders only: a link or junction to elsewhere is not followed.
    void addChildren(const QString& folder, std::size_t upTo) {
        for (const FolderEntry& entry : speechEntries(folder, m_limits.entriesPerListing, m_fs)) {
            if (m_folders.size() >= upTo)
                return;
            if (entry.type != EntryType::folder || excludedFolder(entry.name))
                continue;
            const QString path = m_rules.join(folder, entry.name);
            if (m_rules.key(m_fs.canonicalPath(path)) == m_rules.key(path))
                m_folders.push_back(path);
        }
    }

    void readManifests() {
        qint64 budget = m_limits.totalBytes;
        std::size_t attempts = 0;
        for (const QString& folder : m_folders) {
            for (std::string_view name : manifestNames) {
                if (budget <= 0 || attempts >= m_limits.attempts)
                    return;
                ++attempts;
                try {
                    readManifest(folder, name, budget);
                } catch (const platform::FileSystemError&) {
                } catch (const ExtensionException&) {
                }
            }
        }
    }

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
        const std::string text =
            platform::decodeUtf8Lossy(std::string_view(bytes.constData(), bytes.size()));
        manifestTerms(name, text, [this](const QString& candidate, int weight) {
            m_terms.add(candidate, weight);
        });
    }

    const FileSystem& m_fs;
    const files::PathRules& m_rules;
    const SpeechLimits& m_limits;
    TermMap m_terms;
    QString m_root;
    QString m_rootKey;
    std::vector<QString> m_folders;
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
