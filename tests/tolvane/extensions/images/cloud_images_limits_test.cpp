// The image service's bounds on what it holds for phones, and a describe that outlives its token.
#include "tolvane/extensions/images/cloud_images.h"

#include "platform/async/completion.h"
#include "testing/test_main/await.h"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace std::chrono_literals;
using Map = json::object;
using testing_support::await;
using namespace tolvane::extensions::images;

namespace {

// The eight signature bytes are enough for the data to count as a PNG, and the filler brings it to
// 108 bytes, the unit in which the byte bound below is counted.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'p');

// The folder does not exist, which does no harm here: these tests send the image itself as Base64
// with "raw" set and read nothing from a workspace.
std::shared_ptr<ImageContext> emptyContext() {
    return std::make_shared<ImageContext>(QStringLiteral("/nonexistent"), json::object());
}

CloudImages::ContextResolver plainResolver() {
    return
        [](std::string) -> QCoro::Task<std::shared_ptr<ImageContext>> { co_return emptyContext(); };
}

// Returns the task without waiting for it, so that a test can look at the service while the
// describe is still under way.
QCoro::Task<Map> describe(CloudImages& images, std::string client) {
    return images.handle(Map{{"agentId", "agent-1"},
                             {"action", "describe"},
                             {"raw", true},
                             {"source", png.toBase64().toStdString()}},
                         std::move(client));
}

Map describeNow(CloudImages& images, std::string client) {
    return await(describe(images, std::move(client)), 20s);
}

// The count bound and the byte bound give this same answer, so a test tells them apart only by the
// options it sets.
const Map busy{{"imageError", "image_busy"}};

// Starts from the default options and alters just what the test names, so the other bounds keep
// their defaults.
template <typename Change> CloudImagesOptions optionsWith(Change change) {
    CloudImagesOptions options;
    change(options);
    return options;
}

} // namespace

TEST(CloudImagesLimitsTest, TheServiceHoldsAtMostItsCountOfImagesWhoeverAsks) {
    CloudImages images(plainResolver(), {}, optionsWith([](auto& o) { o.maxImages = 3; }));
    // Each image comes from another client, so no client's own bound can be what turns the fourth
    // one away.
    for (const char* client : {"phone-a", "phone-b", "phone-c"})
        EXPECT_TRUE(describeNow(images, client).contains("token")) << client;
    EXPECT_EQ(describeNow(images, "phone-d"), busy);
    EXPECT_EQ(images.pendingCount(), 3u);
    images.closeClient("phone-b");
    EXPECT_TRUE(describeNow(images, "phone-d").contains("token")) << "a closed client makes room";
}

TEST(CloudImagesLimitsTest, DescribedBytesAreBoundedInAllAndAnImagePastTheBoundLeavesNothing) {
    // Room for exactly two images: the bound itself is allowed, one byte past it is not.
    CloudImages images(plainResolver(), {},
                       optionsWith([](auto& o) { o.maxReservedBytes = 2 * png.size(); }));
    EXPECT_TRUE(describeNow(images, "phone-a").contains("token"));
    EXPECT_TRUE(describeNow(images, "phone-b").contains("token"));
    // Two images of 108 bytes fill the bound of 216 exactly; a third would need 324, is refused,
    // and must leave both counters as they were.
    EXPECT_EQ(images.reservedBytes(), 2 * png.size());
    EXPECT_EQ(describeNow(images, "phone-c"), busy);
    EXPECT_EQ(images.pendingCount(), 2u);
    EXPECT_EQ(images.reservedBytes(), 2 * png.size());
}

TEST(CloudImagesLimitsTest, ADescribeThatOutlivesItsTokenAnswersExpiredAndHoldsNothing) {
    platform::Completion<> contextReady;
    const auto ready = contextReady.future();
    CloudImages::ContextResolver slow =
        [ready](std::string) -> QCoro::Task<std::shared_ptr<ImageContext>> {
        // Holds the describe here until the test completes the promise, which it does only after
        // the token's 50ms have run out.
        co_await ready;
        co_return emptyContext();
    };
    CloudImages images(std::move(slow), {}, optionsWith([](auto& o) { o.pendingLifetime = 50ms; }));
    auto describing = describe(images, "phone-a");
    EXPECT_EQ(images.pendingCount(), 1u) << "the token's time runs from the describe's start";
    // Spinning lets the expiry happen while the describe is still suspended. Completing the
    // context before this point would let the describe finish with a live token.
    ASSERT_TRUE(testing_support::spinUntil([&] { return images.pendingCount() == 0; }, 10s));
    contextReady.complete();
    EXPECT_EQ(await(std::move(describing), 20s), (Map{{"imageError", "image_expired"}}));
    EXPECT_EQ(images.pendingCount(), 0u);
    EXPECT_EQ(images.reservedBytes(), 0);
}
