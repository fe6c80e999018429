/*
 * Serves image queries in two steps: describe loads an image and keeps it in m_pending under a new
 * token, and upload sends the bytes of that token and uses it up. handle runs serve and turns an
 * exception from either step into an imageError answer. Admission counts the entries of m_pending
 * and m_uploading, while m_reservedBytes holds the size of described images until release gives it
 * back. describe and upload read their copy of m_alive after waiting, before they touch these
 * members again.
 */
#include "tolvane/extensions/images/cloud_images.h"

#include "platform/async/failures.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/new_uuid.h"
#include "tolvane/extensions/images/image_sources.h"

#include <array>

namespace tolvane::extensions::images {

namespace {

namespace json = platform::json;
using Map = json::object;

constexpr int missingFileError = 2;

[[noreturn]] void fail(const char* code) {
    throw ExtensionException(code);
}

Map errorAnswer(const std::string& code) {
    Map answer;
    answer["imageError"] = code;
    return answer;
}

Map describedAnswer(const std::string& token, const DescribedImage& image) {
    Map answer;
    answer["token"] = token;
    answer["size"] = image.bytes.size();
    answer["mime"] = platform::toUtf8(image.mime);
    answer["md5"] = platform::toUtf8(image.md5);
    return answer;
}

} // namespace

// Rethrows the failure to sort it by type. A listed code passes through unchanged; an
// ExtensionException with another code leaves the try block and ends at the last return, so a new
// code reaches the caller only once it is in the list.
std::string imageErrorCode(const std::exception_ptr& failure) {
    static constexpr std::array<std::string_view, 10> answered = {
        "image_path_forbidden", "image_source_forbidden",
        "image_too_large",      "image_expired",
        "image_busy",           "image_workspace_unavailable",
        "invalid_image",        "invalid_image_grant",
        "image_upload_failed",  "image_not_found"};
    try {
        std::rethrow_exception(failure);
    } catch (const ExtensionException& error) {
        if (std::find(answered.begin(), answered.end(), error.code()) != answered.end())
            return error.code();
    } catch (const platform::FileSystemError& error) {
        if (error.errorNumber() == missingFileError)
            return "image_not_found";
    } catch (...) {
    }
    return "image_unavailable";
}

CloudImages::CloudImages(ContextResolver resolver, std::vector<QString> imageRoots,
                         CloudImagesOptions options)
    : m_resolver(std::move(resolver))
    , m_imageRoots(std::move(imageRoots))
    , m_options(std::move(options)) {}

// Coroutines that are still waiting share ownership of the flag, so they can read it after this
// object is gone.
CloudImages::~CloudImages() {
    *m_alive = false;
}

QCoro::Task<Map> CloudImages::handle(Map query, std::string clientId) {
    auto serving = [this, &query, &clientId] {
        return serve(std::move(query), std::move(clientId));
    };
    auto served = platform::outcomeOf<Map>(std::move(serving));
    platform::Outcome<Map> answer = co_await std::move(served);
    if (answer.failure)
        co_return errorAnswer(imageErrorCode(answer.failure));
    co_return answer.take();
}

QCoro::Task<Map> CloudImages::serve(Map query, std::string clientId) {
    if (m_closed)
        fail("image_unavailable");
    const json::string* agentId = platform::jsonString(query, "agentId");
    if (!agentId || agentId->empty())
        fail("image_workspace_unavailable");
    // Copied because agentId points into query, which is moved away below.
    std::string agent(*agentId);
    const json::string* action = platform::jsonString(query, "action");
    if (action && *action == "describe") {
        auto describing = describe(std::move(query), std::move(clientId), std::move(agent));
        co_return co_await std::move(describing);
    }
    if (action && *action == "upload") {
        auto uploading = upload(std::move(query), std::move(clientId), std::move(agent));
        co_return co_await std::move(uploading);
    }
    fail("invalid_image");
}

// Counts entries that are still loading as well. Uploads in flight have left m_pending, so they
// weigh on maxImages in describe but not on the client's own limit.
std::size_t CloudImages::clientCount(const std::string& clientId) const {
    std::size_t count = 0;
    for (const auto& [token, pending] : m_pending)
        count += pending->clientId == clientId ? 1 : 0;
    return count;
}

// Checks the limits first, then registers the entry while its image is still empty, so that a load
// in progress already takes a place. With the default of 4 per client, a fifth describe gets
// image_busy even if the other four are still loading.
QCoro::Task<Map> CloudImages::describe(Map query, std::string clientId, std::string agentId) {
    if (clientCount(clientId) >= m_options.maxPerClient ||
        m_pending.size() + m_uploading.size() >= m_options.maxImages)
        fail("image_busy");
    const json::string* sourceText = platform::jsonString(query, "source");
    if (!sourceText)
        fail("invalid_image");
    std::string source(*sourceText);
    const bool raw = platform::jsonBool(query, "raw") == std::optional<bool>(true);

    const std::string token = platform::toUtf8(files::newUuid());
    auto entry = std::make_shared<Pending>();
    const std::shared_ptr<bool> alive = m_alive;
    // The lifetime starts before the load, so a slow load uses up part of it.
    entry->expiry =
        std::make_unique<platform::OneShotTimer>(m_options.pendingLifetime, [this, alive, token] {
            if (*alive)
                remove(token);
        });
    entry->clientId = clientId;
    entry->agentId = agentId;
    m_pending[token] = entry;

    auto loading = [this, agentId, source = std::move(source), raw]() mutable {
        return describeFor(std::move(agentId), std::move(source), raw);
    };
    auto loaded = platform::outcomeOf<DescribedImage>(std::move(loading));
    platform::Outcome<DescribedImage> image = co_await std::move(loaded);
    if (!*alive)
        fail("image_unavailable");
    // During the wait the timer, closeClient or close may have removed the entry. Comparing the
    // pointer too makes sure that what the token finds is this call's entry.
    const auto current = m_pending.find(token);
    const bool stillPending = current != m_pending.end() && current->second == entry;
    if (image.failure) {
        if (stillPending)
            remove(token);
        std::rethrow_exception(image.failure);
    }
    if (!stillPending)
        fail("image_expired");
    DescribedImage described = image.take();
    // The size is known only now. With 60,000,000 bytes reserved, an image of 8,000,000 would make
    // 68,000,000, above the default 67,108,864, so its entry is dropped. Nothing suspends between
    // this check and the addition.
    if (m_reservedBytes + described.bytes.size() > m_options.maxReservedBytes) {
        remove(token);
        fail("image_busy");
    }
    m_reservedBytes += described.bytes.size();
    Map answer = describedAnswer(token, described);
    entry->image = std::move(described);
    co_return answer;
}

QCoro::Task<DescribedImage> CloudImages::describeFor(std::string agentId, std::string source,
                                                     bool raw) {
    auto resolving = m_resolver(std::move(agentId));
    std::shared_ptr<ImageContext> context = co_await std::move(resolving);
    auto describing =
        describeImage(std::move(context), std::move(source), raw, m_imageRoots, m_options.remote);
    co_return co_await std::move(describing);
}

QCoro::Task<Map> CloudImages::upload(Map query, std::string clientId, std::string agentId) {
    const json::string* token = platform::jsonString(query, "token");
    const auto found = token ? m_pending.find(std::string(*token)) : m_pending.end();
    // A token whose image is still loading fails like an unknown one or one of another client or
    // agent.
    if (found == m_pending.end() || !found->second->image || found->second->clientId != clientId ||
        found->second->agentId != agentId)
        fail("image_expired");
    const json::object* grant = platform::jsonObject(query, "grant");
    if (!grant)
        fail("invalid_image_grant");
    // A throw here leaves the entry pending with its timer running, so the same token can be tried
    // with another grant.
    validateImageGrant(*found->second->image, *grant, m_options.upload);

    std::shared_ptr<Pending> entry = found->second;
    // From here the token is spent, even if the upload fails, and no timer can remove the entry
    // midway. Its bytes stay reserved until the upload has ended.
    entry->expiry.reset();
    m_pending.erase(found);
    m_uploading.insert(entry);
    const std::shared_ptr<bool> alive = m_alive;
    auto sending = platform::failureOf(uploadImage(*entry->image, *grant, m_options.upload));
    const platform::Failure failure = co_await std::move(sending);
    if (*alive) {
        m_uploading.erase(entry);
        release(*entry);
    }
    if (failure.error)
        std::rethrow_exception(failure.error);
    co_return Map{{"uploaded", true}};
}

void CloudImages::remove(const std::string& token) {
    const auto found = m_pending.find(token);
    if (found == m_pending.end())
        return;
    std::shared_ptr<Pending> entry = found->second;
    m_pending.erase(found);
    // The token may be the copy inside the timer's own closure, so it must not be read after this.
    entry->expiry.reset();
    release(*entry);
}

// Resetting the image with the subtraction keeps its bytes from being given back twice. An entry
// without an image changes nothing.
void CloudImages::release(Pending& pending) {
    if (pending.image) {
        m_reservedBytes -= pending.image->bytes.size();
        pending.image.reset();
    }
}

void CloudImages::closeClient(const std::string& clientId) {
    // Collected first because remove erases from m_pending, which would invalidate the iterator of
    // the loop.
    std::vector<std::string> tokens;
    for (const auto& [token, pending] : m_pending) {
        if (pending->clientId == clientId)
            tokens.push_back(token);
    }
    for (const std::string& token : tokens)
        remove(token);
}

void CloudImages::close() {
    // Set first so that serve refuses new queries. A describe still loading finds its entry gone
    // and fails with image_expired.
    m_closed = true;
    std::vector<std::string> tokens;
    for (const auto& [token, pending] : m_pending)
        tokens.push_back(token);
    for (const std::string& token : tokens)
        remove(token);
}

} // namespace tolvane::extensions::images
