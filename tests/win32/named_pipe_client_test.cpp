/*
 * Checks the client side of a named pipe against a real server end in the same process. A
 * PipeServer waits for its client on a thread, so a test first opens the pipe by its path and then
 * calls accepted() before it uses the server's handle. Bytes go out through writeAll and
 * PipeServer::read, and come back through WriteFile and readClient. As the server's process is the
 * test's own, the user checks run against a known identity.
 */
#include "platform/win32/named_pipe_client.h"
#include "platform/win32/user_identity.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::PipeOpenStatus;
using platform::win32::UniqueHandle;

// Puts the byte length before the JSON as four bytes, lowest first: the 40-byte initialize request
// gets 28 00 00 00 in hex and becomes 44 bytes.
std::string frame(const std::string& json) {
    const auto n = std::uint32_t(json.size());
    std::string bytes{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF),
                      char((n >> 24) & 0xFF)};
    return bytes + json;
}

// Reads until `count` bytes have come, through the client's polling calls.
std::string readClient(HANDLE pipe, std::size_t count) {
    std::string got;
    char buffer[64];
    // A round takes at most 64 of the waiting bytes. An empty bytesWaiting ends the wait early, so
    // the result can be shorter than `count`; it can also be longer when more bytes are already
    // waiting.
    waitUntil([&] {
        const auto waiting = platform::win32::bytesWaiting(pipe);
        if (waiting && *waiting > 0) {
            if (const auto read = platform::win32::readSome(
                    pipe, buffer, std::min<DWORD>(*waiting, DWORD(sizeof buffer))))
                got.append(buffer, *read);
        }
        return !waiting || got.size() >= count;
    });
    return got;
}

// A server end in this process, as a Codex client of the same user would make it.
class PipeServer {
public:
    PipeServer()
        : m_path(L"\\\\.\\pipe\\" + uniqueName(L"pelvaro-test-"))
        , m_pipe(platform::win32::ownHandle(::CreateNamedPipeW(
              m_path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
              1, 65'536, 65'536, 0, nullptr))) {
        if (!m_pipe)
            throw std::runtime_error("cannot create the pipe");
        // ConnectNamedPipe blocks until a client opens the pipe, so it needs a thread of its own.
        // Starting it after the check means that a throwing constructor leaves no thread to join.
        m_accepting = std::thread([this] { ::ConnectNamedPipe(m_pipe.get(), nullptr); });
    }
    ~PipeServer() {
        if (m_accepting.joinable()) {
            // A client of our own ends a wait that no test's client has ended.
            const UniqueHandle releaser = platform::win32::ownHandle(
                ::CreateFileW(m_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            m_accepting.join();
        }
        ::DisconnectNamedPipe(m_pipe.get());
    }

    const std::wstring& path() const { return m_path; }
    HANDLE handle() const { return m_pipe.get(); }
    // To be called at most once, since joining a thread a second time throws.
    void accepted() { m_accepting.join(); }

    // Blocks until `count` bytes have come; when a read fails, as after the client has closed, the
    // shorter part is returned.
    std::string read(std::size_t count) {
        std::string got(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            DWORD read = 0;
            if (!::ReadFile(m_pipe.get(), got.data() + have, DWORD(count - have), &read, nullptr))
                break;
            have += read;
        }
        got.resize(have);
        return got;
    }

private:
    // Must stay before m_pipe, whose initialiser reads it.
    std::wstring m_path;
    UniqueHandle m_pipe;
    std::thread m_accepting;
};

TEST(NamedPipeClient, framesGoBothWaysWithAServerOfThisUser) {
    PipeServer server;
    auto connection = platform::win32::openOwnUsersPipe(server.path());
    ASSERT_EQ(connection.status, PipeOpenStatus::opened);
    ASSERT_TRUE(connection.pipe);
    server.accepted();

    const std::string hello = frame(R"({"type":"request","method":"initialize"})");
    ASSERT_TRUE(platform::win32::writeAll(connection.pipe.get(), hello.data(), hello.size()));
    EXPECT_EQ(server.read(hello.size()), hello);

    // Two frames in one write arrive as one stream of bytes, whatever the chunks.
    const std::string answers =
        frame(R"({"type":"response","result":{}})") + frame(R"({"type":"broadcast"})");
    DWORD written = 0;
    ASSERT_TRUE(
        ::WriteFile(server.handle(), answers.data(), DWORD(answers.size()), &written, nullptr));
    EXPECT_EQ(readClient(connection.pipe.get(), answers.size()), answers);

    // Zero means connected but drained, whereas nullopt, after the disconnect, means that the pipe
    // can no longer be asked.
    EXPECT_EQ(platform::win32::bytesWaiting(connection.pipe.get()), DWORD(0));
    ::DisconnectNamedPipe(server.handle());
    EXPECT_EQ(platform::win32::bytesWaiting(connection.pipe.get()), std::nullopt);
    EXPECT_FALSE(platform::win32::writeAll(connection.pipe.get(), "x", 1));
}

TEST(NamedPipeClient, aMissingPipeIsUnavailableAndAnotherUsersServerIsNotOurs) {
    EXPECT_EQ(platform::win32::openOwnUsersPipe(L"\\\\.\\pipe\\" + uniqueName(L"absent-")).status,
              PipeOpenStatus::unavailable);

    PipeServer server;
    auto connection = platform::win32::openOwnUsersPipe(server.path());
    ASSERT_EQ(connection.status, PipeOpenStatus::opened);
    server.accepted();
    auto ours = platform::win32::processUser(::GetCurrentProcess());
    ASSERT_TRUE(ours);
    EXPECT_TRUE(
        platform::win32::pipeServerRunsAs(connection.pipe.get(), platform::win32::userSid(*ours)));
    // The server is this process, so the connection that matched our own SID must fail against
    // LocalSystem's, as long as the tests do not run as LocalSystem.
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    EXPECT_FALSE(platform::win32::pipeServerRunsAs(connection.pipe.get(), system));
}

} // namespace
} // namespace pelvaro::win32_tests
