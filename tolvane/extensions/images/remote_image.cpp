/*
 * Fetches an image over HTTPS in three steps: check the URL, resolve its host under a time limit,
 * then run one GET against the first address found. Nothing is sent until the URL and every
 * resolved address have passed, and a refusal at either point gives the same error code. The reply
 * is judged by status and declared length first, and by the bytes that arrived last.
 */
#include "tolvane/extensions/images/remote_image.h"

#include "platform/async/completion.h"
#include "platform/async/event_loop.h"
#include "platform/async/timing.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/images/https_exchange.h"
#include "tolvane/extensions/images/image_data.h"
#include "tolvane/extensions/images/public_address.h"

#include <QHostInfo>
#include <QUrl>

namespace tolvane::extensions::images {

namespace {

[[noreturn]] void forbidden() {
    throw ExtensionException("image_source_forbidden");
}

struct LookupTimedOut : std::runtime_error {
    LookupTimedOut()
        : std::runtime_error("name resolution timed out") {}
};

} // namespace

// Turns QHostInfo's callback into an awaitable; the copies of `done` share one state, so the
// callback's copy completes the future awaited here.
QCoro::Task<QList<QHostAddress>> resolveHost(QString host) {
    platform::Completion<QList<QHostAddress>> done;
    const int lookup =
        QHostInfo::lookupHost(host, platform::loopAnchor(), [done](const QHostInfo& info) mutable {
            done.complete(info.addresses());
        });
    // Destroying the coroutine early, as a time-out may, leaves the lookup pending; this guard
    // then cancels it.
    struct Abort {
        int lookup;
        platform::Completion<QList<QHostAddress>> done;
        ~Abort() {
            if (!done.isDone())
                QHostInfo::abortHostLookup(lookup);
        }
    } abort{lookup, done};
    co_return co_await done.future();
}

QCoro::Task<QByteArray> remoteImage(QString url, RemoteImageOptions options) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QStringLiteral("https") ||
        parsed.host().isEmpty() || !parsed.userInfo().isEmpty() || parsed.port(443) != options.port)
        forbidden();

    auto resolving = platform::withTimeout(options.resolve(parsed.host()), options.timeout,
                                           [] { return LookupTimedOut(); });
    const QList<QHostAddress> addresses = co_await std::move(resolving);
    const auto allowed = options.addressAllowed ? options.addressAllowed : publicAddress;
    if (addresses.isEmpty())
        forbidden();
    // One refused address rejects the whole name, even if the first one is allowed.
    for (const QHostAddress& address : addresses) {
        if (!allowed(address))
            forbidden();
    }

    HttpsRequest request;
    // Connecting to the checked address avoids a second lookup, which could answer differently.
    request.connectTo = addresses.front().toString();
    request.port = options.port;
    request.peerName = parsed.host();
    request.method = "GET";
    request.target = parsed.path(QUrl::FullyEncoded).toUtf8();
    if (request.target.isEmpty())
        request.target = "/";
    if (parsed.hasQuery())
        request.target += '?' + parsed.query(QUrl::FullyEncoded).toUtf8();
    request.headers = {{"Accept-Encoding", "identity"}, {"Connection", "close"}};
    request.tls = options.tls;
    request.maxBody = kMaxImageBytes;
    request.wantsBody = [](int status, std::optional<qint64> length) {
        return status == 200 && !(length && *length > kMaxImageBytes);
    };
    request.connectTimeout = options.timeout;
    request.timeout = options.timeout;
    auto fetching = httpsExchange(std::move(request));
    const HttpsResponse response = co_await std::move(fetching);
    // Declining the body does not fail the exchange, so the same conditions are tested again here.
    if (response.status != 200 ||
        (response.declaredLength && *response.declaredLength > kMaxImageBytes))
        throw ExtensionException("image_unavailable");
    if (response.overLimit)
        throw ExtensionException("image_too_large");
    co_return response.body;
}

} // namespace tolvane::extensions::images
