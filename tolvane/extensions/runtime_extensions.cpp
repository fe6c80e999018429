/*
 * Connects a session service's events and client messages to uploads, images, speech vocabulary
 * and push notifications. Messages enter through handle, which picks a service by message type
 * and, for provider requests, by the first known provider; an empty optional means the message is
 * not served here. Service events enter through onEvent, which plans a notification and may start
 * a push, while transformEvent applies the same plan holder for each client. Objects come from
 * create, since the coroutines take a shared hold on the object while they wait. Closing sets a
 * flag that stops new messages and events, then closes the parts in turn.
 */
#include "tolvane/extensions/runtime_extensions.h"

#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/provider_query.h"
#include "tolvane/session/session_service.h"

#include <QLoggingCategory>

#include <array>
#include <string_view>

namespace tolvane::extensions {

namespace {

Q_LOGGING_CATEGORY(runtimeExtensionsLog, "pelvaro.extensions")

namespace json = platform::json;
using Map = json::object;

// The providers served here, in the order that decides which one answers a request listing
// several of them.
struct ProviderRow {
    std::string_view id;
    // Of the request's `query` text, in UTF-16 code units.
    std::size_t queryLimit;
};
constexpr std::string_view speechProvider = "pelvaro-speech-vocabulary";
constexpr std::string_view imagesProvider = "pelvaro-images";
constexpr std::string_view pushProvider = "pelvaro-apns";
// A request's `providers` list is matched against these rows from top to bottom, so moving a row
// changes which provider answers a mixed request.
constexpr std::array providerRows{ProviderRow{speechProvider, 8192},
                                  ProviderRow{imagesProvider, 25'165'824},
                                  ProviderRow{pushProvider, 4096}};

// The table is the outer loop, so its order wins over the request's: ["pelvaro-apns",
// "pelvaro-images"] gives the images row. Entries that are not strings are passed over, and an
// empty list gives null. The returned pointer refers to the static table and stays valid.
const ProviderRow* listedProvider(const json::array& providers) {
    for (const ProviderRow& row : providerRows) {
        for (const json::value& listed : providers) {
            if (const json::string* id = listed.if_string(); id && *id == row.id)
                return &row;
        }
    }
    return nullptr;
}

// The version is written first and the members are copied over it, so a "pushVersion" in
// `configured` would replace the 1.
Map pushAnswer(const Map& configured) {
    Map answer;
    answer["pushVersion"] = 1;
    for (const auto& member : configured)
        answer[member.key()] = member.value();
    return answer;
}

// Used when the configure step throws, such as on a query that cannot be read. Trouble inside the
// registrations arrives as an ordinary answer with its own status and goes through pushAnswer
// instead.
Map pushFailure() {
    Map answer;
    answer["pushVersion"] = 1;
    answer["status"] = "invalid";
    return answer;
}

// `terms` is present and empty on failure too, so a reader finds the array beside the error.
Map speechFailure() {
    Map answer;
    answer["vocabularyVersion"] = 1;
    answer["terms"] = json::array();
    answer["vocabularyError"] = "speech_workspace_unavailable";
    return answer;
}

Map imagesAnswer(const Map& served) {
    Map answer;
    answer["imageVersion"] = 1;
    for (const auto& member : served)
        answer[member.key()] = member.value();
    return answer;
}

Map imagesFailure() {
    Map answer;
    answer["imageVersion"] = 1;
    answer["imageError"] = "invalid_image";
    return answer;
}

Map pendingAnswer() {
    Map answer;
    answer["pending"] = true;
    return answer;
}

// The agent's whole thread, while the extensions still exist (the service outlives them).
QCoro::Task<session::SharedThread> readAgentThread(std::weak_ptr<RuntimeExtensions> weak,
                                                   session::SessionService* service,
                                                   std::string agentId) {
    // The weak pointer is only tested, not locked, so a long thread read does not keep the
    // extensions alive. After this test only the service is used.
    if (weak.expired())
        throw ExtensionException("image_unavailable");
    auto reading = service->readThreadForAgent(std::move(agentId));
    co_return co_await std::move(reading);
}

// The data folder first: uploads are served from its "uploads" folder.
std::vector<QString> imageRoots(const QString& dataFolder, const std::vector<QString>& extra) {
    std::vector<QString> roots{dataFolder};
    roots.insert(roots.end(), extra.begin(), extra.end());
    return roots;
}

} // namespace

std::shared_ptr<RuntimeExtensions> RuntimeExtensions::create(RuntimeExtensionsWiring wiring,
                                                             RuntimeExtensionsOptions options) {
    // The object must be owned by a shared_ptr before the subscription is made, because a weak
    // pointer to it cannot be had inside the constructor.
    auto extensions =
        std::make_shared<RuntimeExtensions>(PrivateTag{}, std::move(wiring), std::move(options));
    std::weak_ptr<RuntimeExtensions> weak = extensions;
    // The listener holds the object weakly. A shared hold would let the subscription keep its own
    // owner alive, and the destructor that cancels it would not run.
    extensions->m_subscription = extensions->m_service.events().listenShared(
        [weak](const std::shared_ptr<const Map>& event) {
            // The lock also keeps the object alive until onEvent returns.
            if (auto self = weak.lock())
                self->onEvent(event);
        });
    return extensions;
}

// wiring.dataFolder is used by three members and is therefore copied, while the wiring's other
// strings and callbacks are moved once each. The image and plan callbacks capture a plain `this`,
// as no shared pointer exists yet; imageContext takes its own shared hold before it waits.
RuntimeExtensions::RuntimeExtensions(PrivateTag, RuntimeExtensionsWiring wiring,
                                     RuntimeExtensionsOptions options)
    : m_service(wiring.service)
    , m_serverId(std::move(wiring.serverId))
    , m_uploads(uploads::UploadStore::create(wiring.dataFolder, std::move(options.uploads)))
    , m_push(std::make_unique<push::PushNotifications>(
          std::move(wiring.authorizationIdForClient), wiring.dataFolder,
          std::move(wiring.isClientAuthorized), std::move(options.push)))
    , m_images(std::make_unique<images::CloudImages>(
          [this](std::string agentId) { return imageContext(std::move(agentId)); },
          imageRoots(wiring.dataFolder, wiring.extraImageFolders), std::move(options.images)))
    , m_plans([this](const std::string& agentId, const std::string& reason) {
        return notificationPlan(agentId, reason);
    }) {}

RuntimeExtensions::~RuntimeExtensions() {
    // Covers an object that is released without close.
    m_subscription.cancel();
}

QCoro::Task<std::optional<Map>> RuntimeExtensions::handle(std::string type, Map message,
                                                          std::string clientId) {
    // Lives in the coroutine's frame, so the object survives every wait below even if its owner
    // lets go meanwhile.
    auto guard = shared_from_this();
    // Comes before the type is looked at, so after closing begins even a type not served here
    // fails instead of giving an empty optional.
    if (m_closed)
        throw ExtensionException("runtime_closed");
    if (type == "file.upload.request") {
        auto beginning = beginUpload(std::move(message), std::move(clientId));
        co_return co_await std::move(beginning);
    }
    if (type == "client_heartbeat") {
        m_push->heartbeat(clientId, message);
        // An empty map means the heartbeat was served and has nothing to report; an empty optional
        // would mean it was not recognised.
        co_return Map();
    }
    if (type == "file_explorer_request") {
        auto reading = readWorkspaceFile(std::move(message));
        co_return co_await std::move(reading);
    }
    if (type == "fetch_recent_provider_sessions_request") {
        auto serving = providerRequest(std::move(message), std::move(clientId));
        co_return co_await std::move(serving);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Map>> RuntimeExtensions::beginUpload(Map message, std::string clientId) {
    const json::string* requestId = platform::jsonString(message, "requestId");
    if (!requestId)
        throw ExtensionException("invalid_attachment");
    // `requestId` points into `message`, so the text is copied out before the message is moved
    // into the store.
    std::string id(*requestId);
    auto beginning = m_uploads->begin(std::move(id), std::move(message), std::move(clientId));
    co_await std::move(beginning);
    // Reached only once begin has succeeded; its failure passes to the caller of handle.
    co_return pendingAnswer();
}

// Gives an empty optional when `providers` is missing, is not an array or names no known provider.
// Once a row is chosen, failures in that provider's work become its own failure answer and do not
// reach the caller.
QCoro::Task<std::optional<Map>> RuntimeExtensions::providerRequest(Map message,
                                                                   std::string clientId) {
    const json::array* providers = platform::jsonArray(message, "providers");
    if (!providers)
        co_return std::nullopt;
    const ProviderRow* row = listedProvider(*providers);
    if (!row)
        co_return std::nullopt;
    // Reading the query fails inside each provider's guard too.
    const std::size_t limit = row->queryLimit;
    if (row->id == speechProvider) {
        // The references are to this coroutine's parameters, which live in its frame until the
        // awaited outcome is back. The work is passed as a callable, not as a started task, so
        // that outcomeOf also covers what happens while it starts.
        auto collect = [this, &message, &clientId, limit] {
            return speechVocabulary(message, clientId, limit);
        };
        auto collecting = platform::outcomeOf<Map>(std::move(collect));
        platform::Outcome<Map> answer = co_await std::move(collecting);
        // The vocabulary is passed on as it is, whereas the images and push branches add their
        // version member here. take is called only when there is no failure.
        co_return answer.failure ? speechFailure() : answer.take();
    }
    if (row->id == imagesProvider) {
        auto serve = [this, &message, &clientId, limit] {
            return describeOrUpload(message, clientId, limit);
        };
        auto serving = platform::outcomeOf<Map>(std::move(serve));
        platform::Outcome<Map> answer = co_await std::move(serving);
        co_return answer.failure ? imagesFailure() : imagesAnswer(answer.take());
    }
    // No id test guards this branch, since push is the one row left. A row added to the table
    // needs its own branch above, or its requests would be configured as push.
    auto configure = [this, &message, &clientId, limit] {
        return configurePush(message, clientId, limit);
    };
    auto configuring = platform::outcomeOf<Map>(std::move(configure));
    platform::Outcome<Map> answer = co_await std::move(configuring);
    if (answer.failure)
        co_return pushFailure();
    co_return pushAnswer(answer.take());
}

// Takes its arguments by value, so it works on its own copies. A throw from reading the query or
// from the image service ends as imagesFailure in providerRequest.
QCoro::Task<Map> RuntimeExtensions::describeOrUpload(Map message, std::string clientId,
                                                     std::size_t queryLimit) {
    Map query = readProviderQuery(message, queryLimit);
    auto serving = m_images->handle(std::move(query), std::move(clientId));
    co_return co_await std::move(serving);
}

QCoro::Task<std::shared_ptr<images::ImageContext>>
RuntimeExtensions::imageContext(std::string agentId) {
    auto guard = shared_from_this();
    // `agentId` is passed without a move because the thread loader below still needs it.
    auto resolving = m_service.resolveAgent(agentId);
    const Map agent = co_await std::move(resolving);
    const json::string* cwd = platform::jsonString(agent, "cwd");
    // A missing, non-string or empty folder fails here, before a context is built with no
    // workspace to work from.
    if (!cwd || cwd->empty())
        throw ExtensionException("image_workspace_unavailable");
    // The thread is read only when a source needs it; the weak hold lets a late read fail
    // cleanly once the extensions are gone.
    std::weak_ptr<RuntimeExtensions> weak = weak_from_this();
    session::SessionService* service = &m_service;
    // Everything is captured by value: the context keeps the loader after this coroutine's frame,
    // with its locals, is gone.
    images::ThreadLoader loader = [weak, service, agentId] {
        return readAgentThread(weak, service, agentId);
    };
    co_return std::make_shared<images::ImageContext>(QString::fromStdString(std::string(*cwd)),
                                                     Map(), std::move(loader));
}

QCoro::Task<Map> RuntimeExtensions::configurePush(Map message, std::string clientId,
                                                  std::size_t queryLimit) {
    Map query = readProviderQuery(message, queryLimit);
    // The request waits its turn behind the push operations queued earlier, so a renewal sent
    // after a removal is also carried out after it.
    auto configuring = m_push->configure(std::move(query), std::move(clientId));
    co_return co_await std::move(configuring);
}

QCoro::Task<std::optional<Map>> RuntimeExtensions::handleBinary(std::string frame,
                                                                std::string clientId) {
    auto guard = shared_from_this();
    auto handling = m_uploads->handleBinary(std::move(frame), std::move(clientId));
    co_return co_await std::move(handling);
}

// Runs per client, while onEvent runs once per service event; both go through m_plans. The closed
// flag is passed along, not tested here, so the plan holder decides what a closing runtime still
// shows.
std::optional<Map> RuntimeExtensions::transformEvent(const Map& event,
                                                     const std::string& clientId) {
    return m_plans.transform(event, clientId, m_closed);
}

// Starts at most one push per event, however many clients are connected. Nothing is sent when the
// runtime is closing, the event asks for no attention, no plan results, the plan wants no push or
// the server id is empty.
void RuntimeExtensions::onEvent(const std::shared_ptr<const Map>& event) {
    if (m_closed)
        return;
    const std::optional<AttentionEvent> attention = readAttentionEvent(*event);
    if (!attention)
        return;
    // Planned even without a server id, so that every connection still sees one plan.
    const std::optional<NotificationPlan> plan = m_plans.planDelivered(event);
    if (!plan || !plan->push || m_serverId.empty())
        return;
    // Never fails; close waits for it on the registrations' chain.
    platform::detach(m_push->send(attention->agentId, attention->reason, m_serverId),
                     runtimeExtensionsLog, "push send");
}

// The three plain calls take effect before the first wait, so presence is dropped without waiting
// for uploads to finish. The id is moved only into the last call, as the earlier ones still read
// it.
QCoro::Task<void> RuntimeExtensions::closeClient(std::string clientId) {
    auto guard = shared_from_this();
    m_push->disconnect(clientId);
    m_images->closeClient(clientId);
    m_service.disconnectClient(clientId);
    auto closing = m_uploads->closeClient(std::move(clientId));
    co_await std::move(closing);
}

// The agent id is ignored: attachments are checked against the client alone.
QCoro::Task<json::array> RuntimeExtensions::validateAttachments(std::string clientId,
                                                                std::string /*agentId*/,
                                                                json::array attachments) {
    auto guard = shared_from_this();
    auto checking = m_uploads->validateAttachments(std::move(clientId), std::move(attachments));
    co_return co_await std::move(checking);
}

QCoro::Task<void> RuntimeExtensions::releaseAttachments(std::string clientId,
                                                        json::array attachments) {
    auto guard = shared_from_this();
    auto releasing = m_uploads->release(std::move(clientId), std::move(attachments));
    co_await std::move(releasing);
}

// Runs on the same chain as configure, so a registration this client queued earlier is finished
// before the removal looks for it. Unlike configure, it passes a load or save failure to the
// caller, who can then tell that the revocation did not complete.
QCoro::Task<void> RuntimeExtensions::revokeClient(std::string clientId, std::string deviceId) {
    auto guard = shared_from_this();
    auto revoking = m_push->revokeClient(std::move(clientId), std::move(deviceId));
    co_await std::move(revoking);
}

// The reason only says whether a push is wanted; the presence records make the final plan from
// that and the agent. This is the callback m_plans was given in the constructor.
NotificationPlan RuntimeExtensions::notificationPlan(const std::string& agentId,
                                                     const std::string& reason) const {
    return m_push->plan(agentId, isNotifiedReason(reason));
}

QCoro::Task<void> RuntimeExtensions::close() {
    // The callable below captures a plain `this`, so this hold must last until the closing has
    // been awaited.
    auto guard = shared_from_this();
    auto closing = m_closing.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<void> RuntimeExtensions::runClose() {
    // Set before the first wait, so messages and events that arrive while the parts are closing
    // are already turned away.
    m_closed = true;
    m_subscription.cancel();
    m_images->close();
    // Failures are collected so that one part cannot stop the next: if closing the uploads fails,
    // push is still closed and its queued operations awaited, and the failure is thrown only at
    // the end.
    platform::Failures failures;
    auto closeUploads = [this] { return m_uploads->close(); };
    auto closingUploads = platform::failureOf(std::move(closeUploads));
    failures.keep(co_await std::move(closingUploads));
    auto closePush = [this] { return m_push->close(); };
    auto closingPush = platform::failureOf(std::move(closePush));
    failures.keep(co_await std::move(closingPush));
    failures.rethrow();
}

} // namespace tolvane::extensions
