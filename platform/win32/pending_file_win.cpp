#include "platform/win32/pending_file.h"

#include "platform/pending_name.h"
#include "platform/win32/unique_handle.h"

#include <algorithm>

namespace platform::win32 {

namespace {

using Step = PendingWriteFailure::Step;

PendingWriteFailure failedAt(Step step) {
    return {step, GetLastError()};
}

// The handle must have been opened with DELETE access.
bool deleteThroughHandle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

bool renameThroughHandle(HANDLE file, const std::wstring& target) {
    // The name follows the structure, with a terminating zero that the conversion of the DOS
    // path to the system's own reads up to.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    info->FileName[target.size()] = L'\0';
    return SetFileInformationByHandle(file, FileRenameInfo, info, DWORD(buffer.size()));
}

bool isPlainFile(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Deletes the regular file at `path` unless another holds it open: opened here shared with no
// one, it cannot be, and it cannot change before the deletion through this handle.
bool removeUnheld(const std::wstring& path) {
    const UniqueHandle file =
        ownHandle(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    return file && GetFileInformationByHandle(file.get(), &information) &&
           isPlainFile(information.dwFileAttributes) && deleteThroughHandle(file.get());
}

} // namespace

PendingWriteFailure replaceThroughPendingFile(const std::wstring& pending,
                                              const std::wstring& target, std::string_view bytes) {
    // Write-through, so that the rename returns once it is on the disk, as a move with
    // MOVEFILE_WRITE_THROUGH does. Shared for reading, so that a reader of the target who comes
    // between the rename and the close is not refused; an open for deletion still is.
    const UniqueHandle file = ownHandle(CreateFileW(
        pending.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        return failedAt(Step::create);
    PendingWriteFailure failure;
    while (!bytes.empty() && failure.step == Step::none) {
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (WriteFile(file.get(), bytes.data(), chunk, &written, nullptr))
            bytes.remove_prefix(written);
        else
            failure = failedAt(Step::write);
    }
    if (failure.step == Step::none && !FlushFileBuffers(file.get()))
        failure = failedAt(Step::flush);
    if (failure.step == Step::none && !renameThroughHandle(file.get(), target))
        failure = failedAt(Step::replace);
    if (failure.step != Step::none)
        deleteThroughHandle(file.get());
    return failure;
}

DWORD removeEntry(const std::wstring& path) {
    if (DeleteFileW(path.c_str()))
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

std::vector<std::wstring> removeUnheldPendingFiles(const std::wstring& folder,
                                                   const std::wstring& name) {
    std::vector<std::wstring> found;
    const std::wstring pattern = folder + L"\\." + name + L".*";
    WIN32_FIND_DATAW entry{};
    HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return {};
    // Collected first: removing entries while the folder is read may skip others.
    do {
        if (isPlainFile(entry.dwFileAttributes) &&
            isPendingName(std::wstring_view(entry.cFileName), std::wstring_view(name)))
            found.emplace_back(entry.cFileName);
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    std::vector<std::wstring> removed;
    for (const std::wstring& candidate : found) {
        if (removeUnheld(folder + L"\\" + candidate))
            removed.push_back(candidate);
    }
    return removed;
}

} // namespace platform::win32
