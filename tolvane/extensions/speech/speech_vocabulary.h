#pragma once

#include "platform/file_system.h"
#include "platform/json.h"
#include "tolvane/extensions/files/path_rules.h"

#include <QCoroTask>
#include <QString>

#include <cstddef>
#include <vector>

namespace tolvane::extensions::speech {

// How far one walk of a workspace goes.
struct SpeechLimits {
    std::size_t entriesPerListing = 128;
    std::size_t rootFolders = 13;
    std::size_t allFolders = 25;
    std::size_t attempts = 200;
    qint64 totalBytes = 1'048'576;
    qint64 manifestBytes = 65'536;
    std::size_t distinctTerms = 2'000;
    std::size_t sentTerms = 500;
};

// The words of a workspace for the phone's speech recognizer, best first: the root folder's
// name, then the names in the manifests of the root, of up to 12 of its folders and of the
// folders under "packages" and "apps", and the code spans of their READMEs. Each is
// {text, weight: 4}. Folders named "node_modules", "build", "dist", "target", "vendor",
// "private", "test", "tests" or starting with "." are not searched, nor are links; manifests
// that are missing, linked, too large or change while read are skipped. Fails with the file
// system's error when the root or one of its folders cannot be resolved or the root cannot be
// listed. Runs on a worker thread; `fileSystem` and `rules` must outlive the call.
QCoro::Task<platform::json::array> collectSpeechVocabulary(
    QString root, const platform::FileSystem& fileSystem = platform::hostFileSystem(),
    const files::PathRules& rules = files::hostPathRules(), SpeechLimits limits = {});

// The same, blocking the calling thread.
platform::json::array collectSpeechVocabularyNow(
    const QString& root, const platform::FileSystem& fileSystem = platform::hostFileSystem(),
    const files::PathRules& rules = files::hostPathRules(), const SpeechLimits& limits = {});

// At most `limit` entries of a folder, the first the system lists, sorted by name (UTF-16 code
// units, a prefix first).
std::vector<platform::FolderEntry> speechEntries(const QString& folder, std::size_t limit,
                                                 const platform::FileSystem& fileSystem);

} // namespace tolvane::extensions::speech
