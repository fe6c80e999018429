// A file system that fails under a frame: here a file-size limit of the process, which makes
// the upload's write fail as a full disk would.
#include "tests/tolvane/extensions/uploads/upload_store_fixture.h"

#include <csignal>

#include <sys/resource.h>

namespace upload_test {
namespace {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        // Without this the kernel ends the process at the write beyond the limit.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

TEST_F(UploadStoreTest, AWriteTheFileSystemRefusesAbortsTheUploadAndIsAnswered) {
    const QByteArray text(2000, 'a');
    const auto upload = file("r", "a.txt", "text/plain", text);
    await(begin(upload));
    EXPECT_FALSE(start(upload));
    std::optional<json::object> first;
    std::optional<json::object> second;
    {
        const FileSizeLimit limit(1000);
        first = data("r", text.left(600));
        second = data("r", text.mid(600, 600));
    }
    EXPECT_FALSE(first);
    ASSERT_TRUE(second) << "a failed write is answered, it does not fail the phone's connection";
    EXPECT_EQ(errorOf(second), "attachment_write_failed");
    EXPECT_TRUE(second->at("file").is_null());
    EXPECT_EQ(m_store->openUploads(), 0u);
    EXPECT_TRUE(uploadFolders().isEmpty()) << "the half-written file is gone";

    EXPECT_EQ(uploaded(upload).at("size"), 2000) << "the phone may begin again";
}

} // namespace
} // namespace upload_test
