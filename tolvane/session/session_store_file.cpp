#include "tolvane/session/session_store_file.h"

#include "platform/atomic_file.h"

namespace tolvane::session {

void createSessionFolder(const QString& path) {
    platform::createPrivateFolders(path);
}

void writeSessionFile(const QString& pendingPath, const QString& finalPath, std::string_view text) {
    // A folder that cannot be flushed still holds a whole file under one name or the other.
    platform::replaceFileAtomically(
        finalPath, text,
        {.pendingPath = pendingPath, .folderFlush = platform::FolderFlush::bestEffort});
}

} // namespace tolvane::session
