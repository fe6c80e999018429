#include "tolvane/extensions/files/private_path.h"

#include "platform/async/worker.h"
#include "tolvane/extensions/extension_exception.h"

namespace tolvane::extensions::files {

namespace {

[[noreturn]] void forbidden() {
    throw ExtensionException("attachment_forbidden");
}

} // namespace

QString verifyPrivatePathNow(const QString& root, const QString& target, bool file,
                             const platform::FileSystem& fileSystem, const PathRules& rules) {
    const QString realRoot = rules.absolute(fileSystem.canonicalPath(root));
    if (!withinPath(realRoot, target, true, rules))
        forbidden();
    const QString inside = pathInsideRoot(realRoot, target, rules);
    const QString relative = rules.relativePath(realRoot, inside);
    if (relative == u".")
        return realRoot;
    const QStringList names = rules.components(relative);
    QString current = realRoot;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names[i] == u".")
            continue;
        current = rules.join(current, names[i]);
        const bool last = i + 1 == names.size();
        const platform::EntryType expected =
            last && file ? platform::EntryType::file : platform::EntryType::folder;
        // Without following links: a link or junction shows as `link` and is refused even when it
        // leads back inside the root.
        if (fileSystem.entryType(current) != expected)
            forbidden();
        // Another name for the same entry (a hard-linked folder, a mount, a case-folded alias the
        // type check cannot see) resolves somewhere else.
        if (rules.key(fileSystem.canonicalPath(current)) != rules.key(current))
            forbidden();
    }
    return current;
}

QCoro::Task<QString> verifyPrivatePath(QString root, QString target, bool file,
                                       const platform::FileSystem& fileSystem,
                                       const PathRules& rules) {
    const platform::FileSystem* fs = &fileSystem;
    const PathRules* pathRules = &rules;
    auto work = [root = std::move(root), target = std::move(target), file, fs, pathRules] {
        return verifyPrivatePathNow(root, target, file, *fs, *pathRules);
    };
    co_return co_await platform::runOnWorker(std::move(work));
}

} // namespace tolvane::extensions::files
