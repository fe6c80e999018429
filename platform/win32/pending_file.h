#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

// The pending file of a durable replacement (platform/atomic_file.h) on Windows. A write makes it
// new, so that nothing already at its name (a link, a second name of another file) is written
// through, and holds it, shared only with readers, from its creation until it has renamed it
// into place through the same handle, so that no other process writes, deletes or renames it
// meanwhile: the removal of leftovers passes by every file it cannot open shared with no one.
namespace platform::win32 {

struct PendingWriteFailure {
    enum class Step { none, create, write, flush, replace };

    Step step = Step::none;
    DWORD error = ERROR_SUCCESS;
};

// Writes `bytes` to a file made new at `pending` (ERROR_FILE_EXISTS when anything stands there),
// flushes it and renames it over `target`, replacing it. On failure the file made is deleted
// through its handle, never what stands at its name by then. Gives the step that failed, if any.
PendingWriteFailure replaceThroughPendingFile(const std::wstring& pending,
                                              const std::wstring& target, std::string_view bytes);

// Removes the entry at `path` itself: a link and never what it leads to. Nothing there is
// ERROR_SUCCESS; a folder stays (ERROR_ACCESS_DENIED), as does a file another holds open.
DWORD removeEntry(const std::wstring& path);

// Removes the regular files in `folder` whose names have the pending form for the file `name`
// (platform/pending_name.h) and that no one holds open; gives the names removed.
std::vector<std::wstring> removeUnheldPendingFiles(const std::wstring& folder,
                                                   const std::wstring& name);

} // namespace platform::win32
