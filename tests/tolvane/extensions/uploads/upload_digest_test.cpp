#include "tolvane/extensions/uploads/upload_digest.h"

#include "platform/hashes.h"
#include "platform/random.h"
#include "testing/test_main/await.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testing_support::await;
using tolvane::extensions::uploads::UploadDigest;

constexpr std::int64_t block = UploadDigest::blockBytes;

QByteArray toBytes(const std::string& bytes) {
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// The same bytes in pieces of these sizes, cycled until the bytes run out.
std::unique_ptr<UploadDigest> digestInPieces(const std::string& bytes,
                                             const std::vector<std::int64_t>& pieces) {
    auto digest = std::make_unique<UploadDigest>();
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < bytes.size(); ++turn) {
        const auto size = std::size_t(pieces[turn % pieces.size()]);
        digest->add(bytes.substr(offset, size));
        offset += size;
    }
    return digest;
}

TEST(UploadDigestTest, GivesTheSha256OfTheBytesInTheirOrderWhateverTheirPieces) {
    const std::string bytes = platform::randomBytes(std::size_t(2 * block + 12'345));
    const std::string expected = platform::sha256Hex(bytes);
    const std::vector<std::vector<std::int64_t>> cuts = {
        {262'144},        // frames that fill blocks exactly
        {1, 999, 77'777}, // pieces that straddle the blocks' edges
        {block},          // a piece per block
        {3 * block},      // one piece over all of them
        {block - 1, 2},   // each second piece crosses an edge by one byte
    };
    for (const auto& pieces : cuts) {
        auto digest = digestInPieces(bytes, pieces);
        EXPECT_EQ(await(digest->finish()), expected) << "pieces of " << pieces.front();
        EXPECT_EQ(digest->backlog(), 0);
        EXPECT_TRUE(await(digest->matches(toBytes(bytes)))) << "pieces of " << pieces.front();
    }
}

TEST(UploadDigestTest, ProvesAReReadByteForByteAndByLength) {
    const std::string bytes = platform::randomBytes(std::size_t(3 * block + 100));
    auto digest = digestInPieces(bytes, {262'144});
    await(digest->finish());

    // One byte changed in the first block, at a block's edge, in the last partial block.
    for (const std::int64_t offset :
         {std::int64_t(0), block - 1, block, 2 * block + 5, std::int64_t(bytes.size()) - 1}) {
        QByteArray changed = toBytes(bytes);
        changed[qsizetype(offset)] = char(changed[qsizetype(offset)] ^ 0x01);
        EXPECT_FALSE(await(digest->matches(changed))) << "byte " << offset << " changed";
    }
    EXPECT_FALSE(await(digest->matches(toBytes(bytes).chopped(1)))) << "one byte short";
    EXPECT_FALSE(await(digest->matches(toBytes(bytes) + 'x'))) << "one byte more";
    EXPECT_TRUE(await(digest->matches(toBytes(bytes))));
}

TEST(UploadDigestTest, ABacklogDrainsAndNothingIsAddedAfterTheFinish) {
    auto digest = std::make_unique<UploadDigest>();
    for (int piece = 0; piece < 16; ++piece)
        digest->add(platform::randomBytes(262'144));
    await(digest->drainTo(262'144));
    EXPECT_LE(digest->backlog(), 262'144);
    await(digest->drainTo(0));
    EXPECT_EQ(digest->backlog(), 0);
    await(digest->finish());
    EXPECT_THROW(digest->add("late"), std::logic_error);
}

} // namespace
