#include "brismal/updates/update_client_transfer.h"

#include "brismal/updates/update_client.h"
#include "testing/test_main/await.h"
#include "testing/update_service/update_service_standin.h"

#include <gtest/gtest.h>

#include <string>

using brismal::UpdateTransfer;
using brismal::UpdateWebError;
using testing_support::await;
using testing_update_service::UpdateServiceStandIn;
using namespace std::chrono_literals;

namespace {

// The status a transfer's head gave, or the failure it ended with.
std::string headOf(const QString& url, bool plainAllowed) {
    try {
        // Built inside the try, so a refusal is caught whether the constructor throws it or
        // awaiting the head does.
        UpdateTransfer transfer(QUrl(url), {},
                                {.tls = QSslConfiguration::defaultConfiguration(),
                                 .connectTimeout = 30s,
                                 .pieceBytes = 4096,
                                 .maxBody = 16384,
                                 .plainAllowed = plainAllowed});
        return std::to_string(await(transfer.head(30s)).status);
    } catch (const UpdateWebError& error) {
        return error.what();
    }
}

} // namespace

TEST(UpdateTransfer, PlainHttpReachesOnlyALoopbackAddressAndOnlyWhenAllowed) {
    UpdateServiceStandIn plain(std::nullopt);
    const QString where = QStringLiteral(":%1/updates/v1/desktop/windows").arg(plain.port());
    struct Case {
        QString url;
        bool plainAllowed;
        std::string expected;
    };
    const Case cases[] = {
        {QStringLiteral("http://127.0.0.1") + where, true, "200"},
        // A name may resolve anywhere, whatever it says.
        {QStringLiteral("http://localhost") + where, true, "Plain http refused"},
        {QStringLiteral("http://127.0.0.1") + where, false, "Plain http refused"},
        {QStringLiteral("ftp://127.0.0.1") + where, true, "Plain http refused"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(headOf(c.url, c.plainAllowed), c.expected) << c.url.toStdString();
    // Only the allowed one was sent.
    EXPECT_EQ(plain.requests().size(), 1u);
}
