#include "platform/win32/pending_file.h"

#include "platform/win32/unique_handle.h"
#include "win32_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::PendingWriteFailure;
using Step = PendingWriteFailure::Step;

std::string contentOf(const std::wstring& path) {
    const platform::win32::UniqueHandle file = platform::win32::ownHandle(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return "<unreadable>";
    std::string bytes(1 << 16, '\0');
    DWORD count = 0;
    if (!ReadFile(file.get(), bytes.data(), DWORD(bytes.size()), &count, nullptr))
        return "<unreadable>";
    bytes.resize(count);
    return bytes;
}

// Made as a write makes its pending file: held as by a write in flight while the handle lives,
// and left as a killed write leaves it once it is dropped.
platform::win32::UniqueHandle makeFile(const std::wstring& path, const std::string& bytes) {
    platform::win32::UniqueHandle file = platform::win32::ownHandle(
        CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(file) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
    return file;
}

std::vector<std::wstring> namesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry{};
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PendingFile, AWriteReplacesTheWholeTargetAndLeavesNoPendingFile) {
    const TemporaryFolder folder;
    const std::wstring target = folder.file(L"secure_store.bin");
    const std::wstring pending = folder.file(L".secure_store.bin.pelvaro-pending-Ab3xY9");
    makeFile(target, std::string(10000, 'o'));
    // Larger and smaller than before: nothing of the old content may remain.
    for (const std::string& bytes : {std::string(20000, 'n'), std::string("{}")}) {
        const PendingWriteFailure failure =
            platform::win32::replaceThroughPendingFile(pending, target, bytes);
        EXPECT_EQ(failure.step, Step::none) << failure.error;
        EXPECT_EQ(contentOf(target), bytes);
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::wstring>{L"secure_store.bin"});
    }
}

// A second name of another file at the pending name: opening it for the write would write into
// that file. Nothing there is written through; removing the entry removes only that name.
TEST(PendingFile, NothingAtThePendingNameIsWrittenThrough) {
    const TemporaryFolder folder;
    const std::wstring target = folder.file(L"sessions.json");
    const std::wstring pending = folder.file(L"sessions.json.pending");
    const std::wstring outside = folder.file(L"outside.txt");
    makeFile(outside, "outside");
    ASSERT_TRUE(CreateHardLinkW(pending.c_str(), outside.c_str(), nullptr)) << GetLastError();

    const PendingWriteFailure refused =
        platform::win32::replaceThroughPendingFile(pending, target, "records");
    EXPECT_EQ(refused.step, Step::create);
    EXPECT_EQ(refused.error, DWORD(ERROR_FILE_EXISTS));
    EXPECT_EQ(contentOf(outside), "outside");
    EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(platform::win32::removeEntry(pending), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(platform::win32::removeEntry(pending), DWORD(ERROR_SUCCESS)) << "nothing there";
    EXPECT_EQ(platform::win32::replaceThroughPendingFile(pending, target, "records").step,
              Step::none);
    EXPECT_EQ(contentOf(target), "records");
    EXPECT_EQ(contentOf(outside), "outside");

    // A folder stays, and so the write fails before anything is written.
    ASSERT_TRUE(CreateDirectoryW(pending.c_str(), nullptr));
    EXPECT_EQ(platform::win32::removeEntry(pending), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(platform::win32::replaceThroughPendingFile(pending, target, "next").step,
              Step::create);
    EXPECT_EQ(contentOf(target), "records");
}

TEST(PendingFile, AFailedRenameDeletesThePendingFileAndKeepsTheTarget) {
    const TemporaryFolder folder;
    // A folder that is not empty cannot be replaced by a file.
    const std::wstring blocked = folder.file(L"blocked");
    ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((blocked + L"\\inner").c_str(), nullptr));
    const PendingWriteFailure failure = platform::win32::replaceThroughPendingFile(
        folder.file(L".blocked.pelvaro-pending-Ab3xY9"), blocked, "bytes");
    EXPECT_EQ(failure.step, Step::replace);
    EXPECT_NE(failure.error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::wstring>{L"blocked"});
}

// Only the pending form of the target's own writes goes, never a user's file of a similar name,
// a folder, or a file that a write in flight holds.
TEST(PendingFile, OnlyUnheldFilesOfTheTargetsPendingFormAreRemoved) {
    const TemporaryFolder folder;
    const std::wstring name = L"secure_store.bin";
    makeFile(folder.file(name), "whole");
    const std::vector<std::wstring> leftovers = {L".secure_store.bin.pelvaro-pending-Ab3xY9",
                                                 L".secure_store.bin.pelvaro-pending-000000"};
    for (const std::wstring& leftover : leftovers)
        makeFile(folder.file(leftover), "half");
    for (const wchar_t* kept :
         {L"secure_store.bin.backup", L"secure_store.bin.old123", L"secure_store.bin.pending",
          L".secure_store.bin.pelvaro-pending-Ab3xY", L".secure_store.bin.pelvaro-pending-Ab_xY9",
          L".other.bin.pelvaro-pending-Ab3xY9", L"secure_store.bin.pelvaro-pending-Ab3xY9"})
        makeFile(folder.file(kept), "kept");
    ASSERT_TRUE(CreateDirectoryW(folder.file(L".secure_store.bin.pelvaro-pending-Folder").c_str(),
                                 nullptr));
    const std::wstring inFlight = folder.file(L".secure_store.bin.pelvaro-pending-Held01");
    platform::win32::UniqueHandle held = makeFile(inFlight, "writing");
    std::vector<std::wstring> expected = namesIn(folder.path());
    for (const std::wstring& leftover : leftovers)
        std::erase(expected, leftover);

    std::vector<std::wstring> removed =
        platform::win32::removeUnheldPendingFiles(folder.path(), name);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::wstring>{leftovers[1], leftovers[0]}));
    EXPECT_EQ(namesIn(folder.path()), expected);
    EXPECT_EQ(contentOf(folder.file(name)), "whole");

    // Once its writer is gone, the file it left goes too.
    held.reset();
    EXPECT_EQ(platform::win32::removeUnheldPendingFiles(folder.path(), name),
              std::vector<std::wstring>{L".secure_store.bin.pelvaro-pending-Held01"});
}

// Another process's removal of leftovers at its start runs while this one writes: every write
// must land all the same.
TEST(PendingFile, RemovalsRunningBesideWritesMakeNoneFail) {
    const TemporaryFolder folder;
    const std::wstring name = L"secure_store.bin";
    const std::wstring target = folder.file(name);
    std::atomic<bool> writing{true};
    std::atomic<int> removals{0};
    std::thread remover([&] {
        while (writing) {
            platform::win32::removeUnheldPendingFiles(folder.path(), name);
            ++removals;
        }
    });
    // The writes begin once the removals run.
    while (removals == 0)
        std::this_thread::yield();
    const std::string bytes(64 * 1024, 'w');
    int failed = 0;
    constexpr int writes = 300;
    for (int i = 0; i < writes; ++i) {
        const std::wstring pending =
            folder.file(L".secure_store.bin.pelvaro-pending-" + std::to_wstring(100000 + i));
        if (platform::win32::replaceThroughPendingFile(pending, target, bytes).step != Step::none)
            ++failed;
    }
    writing = false;
    remover.join();
    EXPECT_EQ(failed, 0) << "of " << writes << " writes, beside " << removals << " removals";
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::wstring>{name});
}

// A reader of the target, opening it as the program's reads do, is never refused while writes
// replace it, not even between a write's rename and its close. (A write that finds the target
// open fails, as every replacement of an open file does here; only the reads are in question.)
TEST(PendingFile, ReadersBesideWritesAreNeverRefused) {
    const TemporaryFolder folder;
    const std::wstring target = folder.file(L"secure_store.bin");
    makeFile(target, "first");
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> refused{0};
    std::thread reader([&] {
        while (writing) {
            const platform::win32::UniqueHandle file = platform::win32::ownHandle(
                CreateFileW(target.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file && GetLastError() == ERROR_SHARING_VIOLATION)
                ++refused;
            ++reads;
        }
    });
    while (reads == 0)
        std::this_thread::yield();
    int landed = 0;
    constexpr int writes = 1000;
    for (int i = 0; i < writes; ++i) {
        const std::wstring pending =
            folder.file(L".secure_store.bin.pelvaro-pending-" + std::to_wstring(100000 + i));
        if (platform::win32::replaceThroughPendingFile(pending, target, "records").step ==
            Step::none)
            ++landed;
    }
    writing = false;
    reader.join();
    EXPECT_GT(landed, 0);
    EXPECT_EQ(refused, 0) << "of " << reads << " reads beside " << landed << " writes that landed";
}

} // namespace
} // namespace pelvaro::win32_tests
