/*
 * Opens a file by its path first and checks afterwards what was reached, working on the open
 * handle so that later changes to the path can't alter the answer. The handle passes to a
 * HandleFile before the checks, so a check that fails closes it by destroying that object. Errors
 * are thrown as FileSystemError with the Windows code.
 */
#include "platform/unlinked_open.h"

#include "platform/read_up_to.h"
#include "platform/win32/handle_status.h"
#include "platform/windows_path.h"

#include <QDir>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

[[noreturn]] void fail(DWORD error, const QString& path) {
    throw FileSystemError(static_cast<int>(error), path,
                          "cannot open the file (error " + std::to_string(error) + ")");
}

// The path the system reports for an open handle, without the "\\?\" prefix it adds.
QString finalPath(HANDLE handle, const QString& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            fail(GetLastError(), path);
        // On success the length leaves out the terminator and is below the buffer's size;
        // otherwise it is the size needed. The loop asks again because the path may have grown in
        // between.
        if (length < buffer.size()) {
            QString text = QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length));
            // Tested before the shorter prefix, which it also starts with: `\\?\UNC\server\share`
            // must become `\\server\share`, not `UNC\server\share`.
            if (text.startsWith(QStringLiteral("\\\\?\\UNC\\")))
                return QStringLiteral("\\\\") + text.mid(8);
            if (text.startsWith(QStringLiteral("\\\\?\\")))
                return text.mid(4);
            return text;
        }
        buffer.resize(length + 1);
    }
}

class HandleFile final : public OpenFile {
public:
    HandleFile(HANDLE handle, QString path)
        : m_handle(handle)
        , m_path(std::move(path))
        , m_length(currentLength()) {}
    ~HandleFile() override { CloseHandle(m_handle); }
    // A copy would close the same handle a second time.
    HandleFile(const HandleFile&) = delete;
    HandleFile& operator=(const HandleFile&) = delete;

    // The length at the time of opening; `currentLength` asks the system again.
    qint64 length() const override { return m_length; }

    qint64 currentLength() const override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_handle, &size))
            fail(GetLastError(), m_path);
        return static_cast<qint64>(size.QuadPart);
    }

    FileStatus status() const override { return detail::statusOfHandle(m_handle, m_path); }

    QByteArray readAt(qint64 offset, qint64 count) override {
        if (offset < 0 || count < 0)
            fail(ERROR_INVALID_PARAMETER, m_path);
        return readUpTo(count, [&](char* into, qint64 most, qint64 done) -> qint64 {
            OVERLAPPED at{};
            const qint64 position = offset + done;
            // The position goes with each read, so no seek is needed. It is split into halves:
            // 0x140000000 (5 GiB) gives 0x40000000 low and 1 high.
            at.Offset = static_cast<DWORD>(position & 0xFFFFFFFF);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
            // ReadFile takes a 32-bit count, to which 4 GiB would be cut down as 0; hence at most
            // 1 GiB per call.
            const DWORD want = static_cast<DWORD>(std::min<qint64>(most, 1 << 30));
            DWORD got = 0;
            if (!ReadFile(m_handle, into, want, &got, &at)) {
                const DWORD error = GetLastError();
                // Reading at or past the end with an explicit position reports this error; here it
                // means no more bytes.
                if (error == ERROR_HANDLE_EOF)
                    return 0;
                fail(error, m_path);
            }
            return got;
        });
    }

private:
    // `m_handle` and `m_path` stay declared before `m_length`, whose initializer calls
    // `currentLength()` and uses both.
    HANDLE m_handle;
    QString m_path;
    qint64 m_length;
};

} // namespace

std::unique_ptr<OpenFile> openWithoutLinks(const QString& path) {
    // A NUL would end the name early at `c_str()`, opening another path than the one compared
    // below.
    if (path.contains(QChar(0)) || !winpath::isAbsolute(path))
        fail(ERROR_INVALID_NAME, path);
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // Full sharing lets others write, rename or delete the file while it is open.
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail(GetLastError(), path);
    auto file = std::make_unique<HandleFile>(handle, path);
    if (GetFileType(handle) != FILE_TYPE_DISK || file->status().type != EntryType::file)
        fail(ERROR_INVALID_FUNCTION, path);
    // The open followed whatever links and junctions the path held at that moment: the file it
    // reached must be the one the path names when spelled without any.
    if (!winpath::samePath(finalPath(handle, path), path))
        fail(ERROR_CANT_RESOLVE_FILENAME, path);
    return file;
}

std::unique_ptr<OpenFolder> openFolderWithoutLinks(const QString&) {
    return nullptr;
}

} // namespace platform
