// Sending a message as a Codex turn: checks, receipts, thread resume, sandbox policy, service
// tier, attachments and the retry after exhausted file descriptors.
#include "tolvane/session/turn_engine.h"

#include "marquell/service_tiers.h"
#include "marquell/session_titles.h"
#include "marquell/thread_items.h"
#include "platform/async/failures.h"
#include "platform/text.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/session/archived_threads.h"
#include "tolvane/session/history_reader.h"
#include "tolvane/session/model_catalog.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/turn_engine_json.h"

#include <stdexcept>

namespace tolvane::session {

namespace json = platform::json;
using Map = json::object;
using codex::CodexRpcException;
using namespace turn_detail;

namespace {

// Compared with the byte length of the text: in UTF-8, characters of three bytes reach the limit
// after 349,525 of them.
constexpr std::size_t maxTextBytes = 1'048'576;
// Counted in UTF-16 units, where a character outside the basic plane takes two, so 100 emoji of
// that sort fill the limit.
constexpr std::size_t maxMessageIdUnits = 200;
// Counts repeats after the first attempt, so an action runs at most three times.
constexpr int maxResourceRetries = 2;

Map acceptedAnswer(std::string turnId) {
    return {{"accepted", true}, {"turnId", std::move(turnId)}};
}

// A "sending" receipt has no turn id yet. settleRepeat takes the short way out only with both an
// accepted status and a turn id.
Map receiptOf(const std::string& status, const std::string& messageId,
              std::optional<std::string> turnId = std::nullopt) {
    Map receipt{{"status", status}, {"messageId", messageId}};
    if (turnId)
        receipt["turnId"] = *turnId;
    return receipt;
}

// Settled: the store keeps it for re-sends until it is old enough to prune.
void acceptReceipt(Map& receipt, const std::string& turnId) {
    receipt["status"] = "accepted";
    receipt["turnId"] = turnId;
    receipt["acceptedAt"] = now();
}

Map cwdParams(const Map& record) {
    Map params;
    params["cwd"] = platform::jsonValue(record, "cwd");
    return params;
}

// A missing or unknown mode counts as restricted.
bool isFullAccess(const Map& record) {
    const json::string* mode = platform::jsonString(record, "currentModeId");
    return mode && *mode == "full-access";
}

// The record's persistence bound to `threadId`, its other members kept.
Map threadPersistence(const Map& record, const std::string& threadId) {
    const json::object* current = platform::jsonObject(record, "persistence");
    Map persistence = current ? *current : Map{};
    // Both members are replaced together so that no id of the former thread stays behind.
    persistence["nativeHandle"] = threadId;
    persistence["sessionId"] = threadId;
    return persistence;
}

// The folder, approvals and sandbox a thread of this agent runs with, then its model.
void addThreadSettings(Map& params, const Map& record, bool rawEventsOff) {
    // Approval and sandbox move as a pair: full access gives "never" with "danger-full-access",
    // and any other mode gives "on-request" with "workspace-write".
    const bool full = isFullAccess(record);
    params["cwd"] = platform::jsonValue(record, "cwd");
    params["approvalPolicy"] = full ? "never" : "on-request";
    params["approvalsReviewer"] = "user";
    params["sandbox"] = full ? "danger-full-access" : "workspace-write";
    if (rawEventsOff)
        params["experimentalRawEvents"] = false;
    // Left out when the record has no model, not sent as null.
    if (const json::string* model = platform::jsonString(record, "model"))
        params["model"] = *model;
}

Map resumeParams(const Map& record) {
    Map params;
    params["threadId"] = SessionService::threadId(record);
    addThreadSettings(params, record, false);
    return params;
}

// A new thread with the settings the agent's resume would carry, in the shape creation starts
// threads with.
Map freshThreadParams(const Map& record) {
    Map params;
    addThreadSettings(params, record, true);
    return params;
}

// Mode, model and effort are read from the record at the time of the call and travel with the
// turn, so a change made after the thread was resumed is carried by the next turn.
Map startParams(const Map& record, json::array input, const std::string& messageId,
                const std::optional<Map>& policy) {
    const bool full = isFullAccess(record);
    Map params;
    params["threadId"] = SessionService::threadId(record);
    params["input"] = std::move(input);
    params["clientUserMessageId"] = messageId;
    params["approvalPolicy"] = full ? "never" : "on-request";
    params["approvalsReviewer"] = "user";
    if (full || !policy)
        params["sandboxPolicy"] = Map{{"type", "dangerFullAccess"}};
    else
        params["sandboxPolicy"] = *policy;
    if (const json::string* model = platform::jsonString(record, "model"))
        params["model"] = *model;
    if (const json::string* effort = platform::jsonString(record, "thinkingOptionId"))
        params["effort"] = *effort;
    params["serviceTier"] = marquell::serviceTier(record);
    return params;
}

// Carries no model, approval or sandbox settings, since it adds to a turn that already has them.
// The expected turn id ties the message to that turn, and finishSend compares the reply with it.
Map steerParams(const Map& record, json::array input, const std::string& messageId,
                const std::string& expectedTurnId) {
    Map params;
    params["threadId"] = SessionService::threadId(record);
    params["input"] = std::move(input);
    params["clientUserMessageId"] = messageId;
    params["expectedTurnId"] = expectedTurnId;
    return params;
}

// The Codex user input of a message: its text unless blank, then one item per attachment.
json::array inputItems(const std::string& text, const json::array& descriptors) {
    json::array items;
    if (!isBlank(text))
        items.push_back(Map{{"type", "text"}, {"text", text}});
    for (const auto& entry : descriptors) {
        if (!entry.is_object())
            throw RuntimeException("attachment_not_found");
        const Map& descriptor = entry.get_object();
        const json::string* mime = platform::jsonString(descriptor, "mime");
        // The second spelling is consulted when `mime` has no value. A `mime` of the wrong type
        // does not fall back, and the attachment is then treated as text.
        if (!platform::hasValue(descriptor, "mime"))
            mime = platform::jsonString(descriptor, "mimeType");
        const json::string* imageUrl = platform::jsonString(descriptor, "imageUrl");
        // The declared type and the data URL must both say image. An image that fails this test
        // needs a text body, or the send ends with attachment_not_found.
        if (mime && mime->starts_with("image/") && imageUrl &&
            imageUrl->starts_with("data:image/")) {
            items.push_back(Map{{"type", "image"}, {"url", *imageUrl}});
            continue;
        }
        const json::string* body = platform::jsonString(descriptor, "text");
        if (!body)
            throw RuntimeException("attachment_not_found");
        const json::string* name = platform::jsonString(descriptor, "name");
        // The name is put above the body so the model can tell attachments apart: "notes.txt" with
        // the body "hello" becomes "notes.txt", a line break and "hello".
        std::string label = name && !name->empty() ? std::string(*name) : std::string("附件");
        items.push_back(Map{{"type", "text"}, {"text", label + "\n" + std::string(*body)}});
    }
    // Reached with blank text and no attachments. readMessage lets blank text pass because
    // attachments alone make a valid message.
    if (items.empty())
        throw RuntimeException("empty_message");
    return items;
}

// The message id that settles a user message item: its client id, else its own id.
bool carriesMessage(const Map& item, const std::string& messageId) {
    const json::string* type = platform::jsonString(item, "type");
    if (!type || *type != "userMessage")
        return false;
    // Either id is enough for a match; startParams and steerParams send the message id as
    // clientUserMessageId.
    const json::string* clientId = platform::jsonString(item, "clientId");
    const json::string* id = platform::jsonString(item, "id");
    return (clientId && *clientId == messageId) || (id && *id == messageId);
}

std::optional<std::string> turnIdOfReply(const Map& reply) {
    // When the reply has a turn object, its id alone counts: the outer turnId is not consulted
    // even if that object has none.
    if (const json::object* turn = platform::jsonObject(reply, "turn"))
        return textOf(*turn, "id");
    return textOf(reply, "turnId");
}

// The tiers a model list offers the agent: those of its model, else of the default model.
json::value offeredTiers(const Map& models, const Map& record) {
    const json::array* list = platform::jsonArray(models, "models");
    if (!list)
        return nullptr;
    const json::string* wanted = platform::jsonString(record, "model");
    // A wanted model that the list does not contain falls through to the default model below. With
    // no default either, the result is null, as it is for a reply without a list.
    if (wanted) {
        for (const auto& entry : *list) {
            if (entry.is_object() && platform::jsonString(entry.get_object(), "id") &&
                *platform::jsonString(entry.get_object(), "id") == *wanted)
                return platform::jsonValue(entry.get_object(), "serviceTiers");
        }
    }
    for (const auto& entry : *list) {
        if (!entry.is_object())
            continue;
        auto isDefault = platform::jsonBool(entry.get_object(), "isDefault");
        if (isDefault && *isDefault)
            return platform::jsonValue(entry.get_object(), "serviceTiers");
    }
    return nullptr;
}

// This feature is the mark that a record has been migrated; migrateServiceTier does nothing once
// it is there.
bool hasTierFeature(const Map& record) {
    const json::array* features = platform::jsonArray(record, "features");
    if (!features)
        return false;
    for (const auto& feature : *features) {
        if (!feature.is_object())
            continue;
        const json::string* id = platform::jsonString(feature.get_object(), "id");
        if (id && *id == "service_tier")
            return true;
    }
    return false;
}

// The code alone is not enough. The failure must also be a rejection, meaning that Codex did not
// take the call, so that repeating it cannot send a message twice.
bool isResourceRejection(const std::exception_ptr& failure) {
    const std::optional<codex::CodexFailure> error = codex::codexFailure(failure);
    return error && error->rejected && error->code == codex::codes::resourceExhausted;
}

} // namespace

bool TurnEngine::fullAccess(const std::string& agentId) {
    return isFullAccess(m_service.agent(agentId));
}

// The steps run from cheap to binding. Checks and repeats are dealt with first, then the
// attachments and the thread are made ready, and the turn kind is chosen after those awaits. The
// receipt is saved last before the turn call. A failure before that save leaves no receipt of this
// attempt, so the client can send again with the same message id.
QCoro::Task<Map> TurnEngine::send(std::string agentId, Map message, std::string clientId,
                                  SendOptions options) {
    OutgoingMessage outgoing = readMessage(agentId, message);
    // A message already delivered is answered from its receipt or the thread, without checking
    // attachments or starting a second turn.
    auto settling = settleRepeat(outgoing, options);
    if (std::optional<Map> settled = co_await std::move(settling))
        co_return std::move(*settled);

    auto migrating = migrateServiceTier(agentId);
    co_await std::move(migrating);
    auto checking = attachmentsOf(clientId, agentId, message);
    outgoing.descriptors = co_await std::move(checking);
    // Throws for an empty message or an unusable attachment while no receipt has been written yet.
    json::array input = inputItems(outgoing.text, outgoing.descriptors);
    auto resuming = resumeForSend(agentId);
    co_await std::move(resuming);

    // Decided after the awaits above, because a turn may have started or ended while they ran.
    chooseTurnKind(outgoing, message);
    std::optional<Map> policy;
    // A steered message sends no policy, and under full access startParams puts its own in place,
    // so neither case needs the read.
    if (!outgoing.steer && !fullAccess(agentId)) {
        auto reading = workspacePolicy(agentId);
        policy = co_await std::move(reading);
    }

    // If the program stops during the turn call, the stored "sending" receipt makes the next send
    // with this id look in the thread first instead of posting the message twice.
    auto saving = saveSendingReceipt(outgoing.receiptKey, outgoing.messageId);
    co_await std::move(saving);
    auto starting = startTurn(std::move(outgoing), std::move(input), std::move(policy));
    co_return co_await std::move(starting);
}

// Runs without awaiting, so the record cannot change between the checks and the fields copied from
// it.
TurnEngine::OutgoingMessage TurnEngine::readMessage(const std::string& agentId,
                                                    const Map& message) const {
    SessionService& service = m_service;
    service.requireWritable(agentId);
    const Map& record = service.agent(agentId);
    if (platform::hasValue(record, "archivedAt"))
        throw RuntimeException("agent_archived");
    const json::string* text = platform::jsonString(message, "text");
    if (!text || text->size() > maxTextBytes)
        throw RuntimeException("invalid_message");
    const json::string* givenId = platform::jsonString(message, "messageId");
    // Without an id from the client a fresh one is made, and a later re-send without an id counts
    // as a new message.
    std::string messageId =
        givenId && !givenId->empty() ? std::string(*givenId) : std::string(newId());
    if (platform::utf16Length(messageId) > maxMessageIdUnits)
        throw RuntimeException("invalid_message_id");
    OutgoingMessage outgoing;
    outgoing.agentId = agentId;
    outgoing.receiptKey = agentId + ":" + messageId;
    outgoing.messageId = std::move(messageId);
    outgoing.text = std::string(*text);
    // Read now because finishSend sets lastUserMessageAt and still needs to know whether this was
    // the first message.
    outgoing.firstMessage = !platform::hasValue(record, "lastUserMessageAt");
    return outgoing;
}

// Returns an answer when the message is known to have arrived, nothing when it should be sent, and
// throws when that cannot be told.
QCoro::Task<std::optional<Map>> TurnEngine::settleRepeat(OutgoingMessage outgoing,
                                                         SendOptions options) {
    SessionService& service = m_service;
    const Map* receipt = service.store().receipts().find(outgoing.receiptKey);
    if (!receipt)
        co_return std::nullopt;
    const json::string* status = platform::jsonString(*receipt, "status");
    const json::string* turnId = platform::jsonString(*receipt, "turnId");
    // The settled case costs no call: the repeat gets the same turn id as the first send.
    if (status && *status == "accepted" && turnId)
        co_return acceptedAnswer(std::string(*turnId));
    // The receipt says "sending" or "unknown", or lacks a turn id, so the thread itself has to
    // show whether the message arrived.
    auto settling = settleFromThread(outgoing.agentId, outgoing.messageId, outgoing.receiptKey,
                                     options.retryWhenNotTaken);
    std::optional<Map> settled = co_await std::move(settling);
    if (settled)
        co_return std::move(settled);
    // readMessage checked this already, but the agent may have been archived while the thread was
    // read.
    if (platform::hasValue(service.agent(outgoing.agentId), "archivedAt"))
        throw RuntimeException("agent_archived");
    co_return std::nullopt;
}

QCoro::Task<json::array> TurnEngine::attachmentsOf(std::string clientId, std::string agentId,
                                                   Map message) {
    const json::value* attachments = message.if_contains("attachments");
    // An absent, null or empty list returns before checkAttachments, which throws when no
    // validator is installed. Plain text messages therefore work without one.
    if (!attachments || attachments->is_null())
        co_return json::array();
    if (!attachments->is_array())
        throw malformedValue("attachments is not a list");
    if (attachments->get_array().empty())
        co_return json::array();
    auto checking = checkAttachments(std::move(clientId), std::move(agentId),
                                     std::move(message["attachments"].get_array()));
    co_return co_await std::move(checking);
}

QCoro::Task<> TurnEngine::resumeForSend(std::string agentId) {
    auto resumeAction = [this, agentId]() { return resumeValue(agentId); };
    // No receipt key is passed because this message has no "sending" receipt at this point that
    // could stand in the way of a retry.
    auto resuming = retryResourceRejection(std::move(resumeAction), std::nullopt);
    co_await std::move(resuming);
}

// Only two of four combinations pass: steering with a turn active, and starting with none. In the
// second the expected turn id stays empty.
void TurnEngine::chooseTurnKind(OutgoingMessage& outgoing, const Map& message) const {
    const std::optional<std::string> active = activeTurnId(m_service.agent(outgoing.agentId));
    const json::string* behavior = platform::jsonString(message, "activeTurnBehavior");
    outgoing.steer = behavior && *behavior == "steer";
    if (outgoing.steer && !active)
        throw RuntimeException("turn_not_active");
    if (!outgoing.steer && active)
        throw RuntimeException("turn_already_active");
    outgoing.expectedTurnId = active.value_or(std::string());
}

QCoro::Task<> TurnEngine::saveSendingReceipt(std::string receiptKey, std::string messageId) {
    SessionService& service = m_service;
    // Replaces any earlier receipt for this message. It must be in the store before the save,
    // since it is the thing being saved.
    service.store().receipts().insertOrAssign(receiptKey, receiptOf("sending", messageId));
    auto saving = platform::failureOf(service.store().save());
    if (const platform::Failure failure = co_await std::move(saving)) {
        // No turn call was made: the message is as unsent as before.
        service.store().receipts().erase(receiptKey);
        std::rethrow_exception(failure.error);
    }
}

QCoro::Task<Map> TurnEngine::startTurn(OutgoingMessage outgoing, json::array input,
                                       std::optional<Map> policy) {
    const std::string receiptKey = outgoing.receiptKey;
    // The failure is caught as a value because C++ does not allow co_await inside a catch handler,
    // and marking the receipt has to await a save. The key was copied above as `outgoing` is moved
    // here.
    auto requesting =
        platform::outcomeOf(requestTurn(std::move(outgoing), std::move(input), std::move(policy)));
    platform::Outcome<Map> answer = co_await std::move(requesting);
    if (answer.failure) {
        auto marking = markUnsettled(receiptKey, answer.failure);
        co_await std::move(marking);
    }
    // After a failure this throws it on to the caller, once the receipt has been marked.
    co_return answer.take();
}

QCoro::Task<Map> TurnEngine::requestTurn(OutgoingMessage outgoing, json::array input,
                                         std::optional<Map> policy) {
    // The closure owns copies and hands out copies on each run, because a retry calls it again
    // with the same input. Moving the input out of it would make the second attempt send an empty
    // message.
    auto call = [this, agentId = outgoing.agentId, steer = outgoing.steer,
                 expectedTurnId = outgoing.expectedTurnId, input = std::move(input),
                 messageId = outgoing.messageId, policy = std::move(policy)]() {
        return turnCall(agentId, steer, expectedTurnId, input, messageId, policy);
    };
    // The message's own key is passed so that mayRetry skips its "sending" receipt; otherwise that
    // receipt would forbid the retry it belongs to.
    auto calling = retryResourceRejection(std::move(call), outgoing.receiptKey);
    json::value reply = co_await std::move(calling);
    // A reply that is no object becomes an empty one, which finishSend reports as
    // command_result_unknown.
    Map replyMap = reply.is_object() ? std::move(reply.get_object()) : Map();
    auto finishing = finishSend(std::move(outgoing), std::move(replyMap));
    co_return co_await std::move(finishing);
}

QCoro::Task<> TurnEngine::markUnsettled(std::string receiptKey, std::exception_ptr failure) {
    SessionService& service = m_service;
    auto& receipts = service.store().receipts();
    if (Map* receipt = receipts.find(receiptKey)) {
        const json::string* status = platform::jsonString(*receipt, "status");
        // A receipt already accepted names a turn that certainly started: it stays so.
        if (!status || *status != "accepted") {
            const std::optional<codex::CodexFailure> codexError = codex::codexFailure(failure);
            // A rejection proves that no turn began, so the receipt goes and the message can be
            // sent anew. After another failure, such as a lost connection, the turn may be
            // running: "unknown" keeps the question open, and the next send with this id looks in
            // the thread.
            if (codexError && codexError->rejected)
                receipts.erase(receiptKey);
            else
                (*receipt)["status"] = "unknown";
        }
    }
    // The turn's own failure is what the caller hears, whatever this save does.
    auto saving = platform::failureOf(service.store().save());
    co_await std::move(saving);
}

QCoro::Task<json::value> TurnEngine::turnCall(std::string agentId, bool steer,
                                              std::string expectedTurnId, json::array input,
                                              std::string messageId, std::optional<Map> policy) {
    SessionService& service = m_service;
    // Usually false, as send has just resumed the thread. It holds on a retry, since
    // retryResourceRejection clears the set after reconnecting.
    if (!service.live().resumedAgents.contains(agentId)) {
        // A reconnect emptied the set: the thread must be loaded into the new connection.
        co_await resume(agentId);
        // The policy passed in was read over the former connection, and its cache was emptied
        // along with the set, so it is read again.
        if (!steer && !fullAccess(agentId))
            policy = co_await workspacePolicy(agentId);
    }
    // Fetched after the awaits above, since startAfresh may have given the agent another thread id
    // in the meantime.
    const Map& record = service.agent(agentId);
    Map params = steer ? steerParams(record, std::move(input), messageId, expectedTurnId)
                       : startParams(record, std::move(input), messageId, policy);
    const std::string method = steer ? "turn/steer" : "turn/start";
    auto calling = service.codex().call(method, std::move(params));
    Map reply = co_await std::move(calling);
    co_return json::value(std::move(reply));
}

QCoro::Task<Map> TurnEngine::finishSend(OutgoingMessage outgoing, Map reply) {
    SessionService& service = m_service;
    const std::string& agentId = outgoing.agentId;
    const bool steer = outgoing.steer;
    const std::optional<std::string> turnId = turnIdOfReply(reply);
    // Without a turn id, or when a steer reply names another turn, it is unclear what became of
    // the message. The throw comes before the receipt is accepted, so markUnsettled still decides
    // its state.
    if (!turnId || turnId->empty() || (steer && *turnId != outgoing.expectedTurnId))
        throw RuntimeException("command_result_unknown");
    // A turn can be over by the time its reply is read. Remembering that lets the lookup further
    // down end the turn instead of showing it as running.
    if (const json::object* turn = platform::jsonObject(reply, "turn")) {
        const json::string* status = platform::jsonString(*turn, "status");
        if (status && isFinal(*status))
            rememberTerminalTurn(agentId, *turnId, std::string(*status));
    }
    Map receipt = receiptOf("accepted", outgoing.messageId, turnId);
    acceptReceipt(receipt, *turnId);
    service.store().receipts().insertOrAssign(outgoing.receiptKey, std::move(receipt));

    Map& record = service.agent(agentId);
    if (outgoing.firstMessage) {
        // Applies to the first message alone, and a preview that already exists for the thread is
        // kept.
        if (std::optional<std::string> title =
                marquell::sessionMessageTitle(outgoing.text, outgoing.descriptors)) {
            const std::string thread = SessionService::threadId(record);
            if (std::optional<std::string> preview = marquell::sessionPreview(json::value(*title));
                preview && !service.live().previews.contains(thread))
                service.live().previews[thread] = *preview;
        }
    }
    const std::string stamp = now();
    platform::setMember(record, "lastUserMessageAt", json::value(stamp));
    platform::setMember(record, "updatedAt", json::value(stamp));
    service.live().lastTitleRefresh.erase(agentId);

    // Notifications of this turn may have come before its reply: the outcome is the same.
    std::optional<std::string> known;
    auto agentTurns = service.live().terminalTurns.find(agentId);
    if (agentTurns != service.live().terminalTurns.end()) {
        auto found = agentTurns->second.find(*turnId);
        if (found != agentTurns->second.end())
            known = found->second;
    }
    const std::optional<std::string> current = activeTurnId(record);
    // A different active turn is left untouched. If the agent is already on "t2" when the reply
    // for "t1" arrives, the late reply must not set the agent back to "t1".
    if (!current || *current == *turnId) {
        // When the end of the turn is already known, its notification has passed and would not
        // come again, so marking the agent as running here would leave it so.
        if (known) {
            endTurn(record, agentId, *turnId, *known);
        } else {
            platform::setMember(record, "status", "running");
            platform::setMember(record, "activeTurn", activeTurnOf(*turnId));
        }
    }
    co_await service.store().save();
    // Looked up again because the save was awaited and the earlier reference may no longer hold.
    service.changed(service.agent(agentId));
    co_return acceptedAnswer(*turnId);
}

QCoro::Task<std::optional<Map>> TurnEngine::settleFromThread(std::string agentId,
                                                             std::string messageId,
                                                             std::string receiptKey,
                                                             bool retryWhenNotTaken) {
    SessionService& service = m_service;
    // The shared handle keeps the thread alive while its items are visited.
    const SharedThread thread = co_await service.history().readThreadForAgent(agentId);
    std::optional<std::string> turnId;
    bool found = false;
    if (const json::array* turns = platform::jsonArray(*thread, "turns"))
        marquell::visitThreadItems(*turns, [&](const json::object& turn, const json::object& item) {
            // Overwritten for each item visited, so the visit has to stop at the first match;
            // returning true asks for that.
            found = carriesMessage(item, messageId);
            if (found)
                turnId = textOf(turn, "id");
            return found;
        });
    // Looked up after the read, since a pointer taken before the await could be stale. No further
    // await lies between here and its use.
    Map* receipt = service.store().receipts().find(receiptKey);
    // Taken only at the caller's wish, as in sendAnswer. Without it, a message missing from the
    // thread ends as command_result_unknown below instead of being sent again.
    if (!found && receipt && retryWhenNotTaken) {
        // Codex never took the message: the next attempt is a send like the first. Its
        // "sending" receipt is saved before the turn call, as every first attempt's is.
        service.store().receipts().erase(receiptKey);
        co_return std::nullopt;
    }
    // Also covers a message that was found in a turn without an id: it arrived, but there is no
    // turn to name in the answer.
    if (!turnId || !receipt)
        throw RuntimeException("command_result_unknown");
    acceptReceipt(*receipt, *turnId);
    Map& record = service.agent(agentId);
    const json::value name = platform::jsonValue(*thread, "name");
    // The thread was read anyway, so the name it carries is passed on to the record and saved
    // along with the receipt.
    marquell::applyNativeSessionTitle(record, name);
    co_await service.store().save();
    service.changed(service.agent(agentId));
    co_return acceptedAnswer(*turnId);
}

QCoro::Task<> TurnEngine::migrateServiceTier(std::string agentId) {
    SessionService& service = m_service;
    const Map* record = &service.agent(agentId);
    if (hasTierFeature(*record))
        co_return;
    const std::string tier = marquell::serviceTier(*record);
    json::value tiers = json::array();
    // The default tier needs no list of models, so the request is spared and the list of tiers
    // stays empty.
    if (tier != "default") {
        Map request = cwdParams(*record);
        Map models = co_await service.models().models(std::move(request));
        tiers = offeredTiers(models, service.agent(agentId));
    }
    Map& current = service.agent(agentId);
    // Checked a second time because another call may have added the feature, or changed the tier,
    // while the models were being fetched. The record is fetched again for the same reason.
    if (!hasTierFeature(current))
        marquell::setServiceTier(current, tier, tiers);
}

QCoro::Task<json::array> TurnEngine::checkAttachments(std::string clientId, std::string agentId,
                                                      json::array attachments) {
    // Checked before the retry loop, since a missing validator is no matter of resources and a
    // reconnect would not help.
    if (!m_service.attachmentValidator())
        throw RuntimeException("attachment_not_found");
    // Holds its own copies because the loop may call it more than once, while validate moves its
    // arguments away.
    auto check = [this, clientId, agentId, attachments]() {
        return validate(clientId, agentId, attachments);
    };
    auto checking = retryResourceRejection(std::move(check), std::nullopt);
    json::value descriptors = co_await std::move(checking);
    if (!descriptors.is_array())
        throw RuntimeException("attachment_not_found");
    co_return json::array(descriptors.get_array());
}

QCoro::Task<json::value> TurnEngine::validate(std::string clientId, std::string agentId,
                                              json::array attachments) {
    // Copied: the service's check may be replaced while this one runs.
    SessionService::AttachmentValidator validator = m_service.attachmentValidator();
    if (!validator)
        throw RuntimeException("attachment_not_found");
    // References and moves are fine here: the check runs once, and this coroutine's frame holds
    // the validator and the arguments until it has finished.
    auto check = [&validator, &clientId, &agentId, &attachments] {
        return validator(std::move(clientId), std::move(agentId), std::move(attachments));
    };
    auto checking = platform::outcomeOf<json::array>(std::move(check));
    platform::Outcome<json::array> descriptors = co_await std::move(checking);
    // The validator may report exhaustion in another form. It is thrown again as the exception
    // isResourceRejection recognises, so the retry loop treats it like a refusal from Codex
    // itself.
    if (codex::isCodexResourceExhausted(descriptors.failure))
        throw CodexRpcException(std::string(codex::codes::resourceExhausted), true);
    co_return json::value(descriptors.take());
}

// Fits resume to the retry loop, whose actions yield a JSON value; resumeForSend ignores the null.
QCoro::Task<json::value> TurnEngine::resumeValue(std::string agentId) {
    co_await resume(std::move(agentId));
    co_return json::value(nullptr);
}

QCoro::Task<> TurnEngine::resume(std::string agentId) {
    SessionService& service = m_service;
    // With a turn of its own the agent is the one driving the thread, so the look at other
    // activity is skipped.
    if (!platform::hasValue(service.agent(agentId), "activeTurn")) {
        try {
            co_await service.activitySource().refresh();
        } catch (...) {
            // An unreadable activity source shows nobody else driving the thread.
        }
        if (service.nativeManagedActivity(service.agent(agentId)))
            throw RuntimeException("native_session_read_only");
    }
    // Stands after the activity check, so a thread that is already loaded is still refused while
    // something else drives it.
    if (service.live().resumedAgents.contains(agentId))
        co_return;
    Map params = resumeParams(service.agent(agentId));
    std::optional<Map> reply;
    // Carries the finding out of the handler, where startAfresh could not be awaited.
    bool lost = false;
    try {
        auto calling = callOnAgentThread(service, agentId, "thread/resume", std::move(params));
        Map answer = co_await std::move(calling);
        reply = std::move(answer);
    } catch (const codex::CodexRpcException& error) {
        lost = codexForgotThread(error, service.agent(agentId));
        if (!lost)
            throw;
    }
    if (lost) {
        co_await startAfresh(agentId);
        co_return;
    }
    service.agent(agentId); // the agent may have gone meanwhile
    // A usable sandbox in the reply fills the policy cache, which spares workspacePolicy the
    // config/read call.
    if (const json::value* sandbox = reply->if_contains("sandbox"))
        rememberWorkspacePolicy(agentId, *sandbox);
    // Entered after success alone, so a failed resume is tried again by the next send.
    service.live().resumedAgents.insert(agentId);
}

// Codex writes a thread down only with its first turn, so a thread started and never used is
// gone once Codex restarts and refuses to resume. Nothing of it can be lost: the agent gets a new
// thread with the same settings.
QCoro::Task<> TurnEngine::startAfresh(std::string agentId) {
    SessionService& service = m_service;
    Map params = freshThreadParams(service.agent(agentId));
    auto calling = service.codex().call("thread/start", std::move(params));
    Map answer = co_await std::move(calling);
    const json::object* thread = platform::jsonObject(answer, "thread");
    const json::string* threadText = thread ? platform::jsonString(*thread, "id") : nullptr;
    // Thrown before the record is touched, so the agent keeps its old thread id and a later send
    // can try again.
    if (!threadText || threadText->empty())
        throw codex::CodexRpcException(std::string(codex::codes::requestRejected));
    Map& record = service.agent(agentId);
    Map persistence = threadPersistence(record, std::string(*threadText));
    platform::setMember(record, "persistence", std::move(persistence));
    if (const json::value* sandbox = answer.if_contains("sandbox"))
        rememberWorkspacePolicy(agentId, *sandbox);
    // Starting a thread also loads it into the connection, so no resume has to follow.
    service.live().resumedAgents.insert(agentId);
    // The new id must outlast a restart, or the agent would ask for the lost thread again.
    co_await service.store().save();
}

QCoro::Task<Map> TurnEngine::workspacePolicy(std::string agentId) {
    SessionService& service = m_service;
    auto& cache = service.live().workspacePolicies;
    // Entries stay until a resume reply replaces them or a reconnect clears the cache.
    if (auto cached = cache.find(agentId); cached != cache.end())
        co_return Map(cached->second);
    Map params = cwdParams(service.agent(agentId));
    Map source;
    try {
        auto calling = service.codex().call("config/read", std::move(params));
        Map reply = co_await std::move(calling);
        if (const json::object* config = platform::jsonObject(reply, "config"))
            if (const json::object* sandbox =
                    platform::jsonObject(*config, "sandbox_workspace_write"))
                source = *sandbox;
    } catch (...) {
        // The policy then holds only the agent's folder.
    }
    const Map& record = service.agent(agentId);
    const json::string* cwd = platform::jsonString(record, "cwd");
    std::string folder = cwd ? std::string(*cwd) : std::string();
    // Null, not an empty string, when the record has no folder: an empty path would otherwise be
    // listed as a writable root.
    Map policy = workspaceProjection(source, cwd ? &folder : nullptr);
    service.live().workspacePolicies[agentId] = policy;
    co_return policy;
}

void TurnEngine::rememberWorkspacePolicy(const std::string& agentId, const json::value& sandbox) {
    if (!sandbox.is_object())
        return;
    const json::string* type = platform::jsonString(sandbox.get_object(), "type");
    // Another type of sandbox has no workspace policy to keep, and an earlier entry stays as it
    // was.
    if (!type || *type != "workspaceWrite")
        return;
    // No folder is added here: the roots are taken as the reply lists them.
    m_service.live().workspacePolicies[agentId] =
        workspaceProjection(sandbox.get_object(), nullptr);
}

// Brings two sources into the one shape a turn accepts: the settings from config/read and the
// sandbox from a thread reply. The members are read in camel case first, then in snake case.
Map TurnEngine::workspaceProjection(const Map& source, const std::string* cwd) {
    auto pick = [&source](std::string_view camel, std::string_view snake) -> const json::value* {
        const json::value* value = source.if_contains(camel);
        // A null counts as missing, but false does not: {"networkAccess": null, "network_access":
        // true} gives true, while a false in camel case wins over a true in snake case.
        if (!value || value->is_null())
            value = source.if_contains(snake);
        return value;
    };
    // Anything but a real boolean true counts as false, so a string "true" or a number does not
    // open the network.
    auto exactlyTrue = [](const json::value* value) {
        return value && value->is_bool() && value->get_bool();
    };
    json::array roots;
    auto add = [&roots](std::string_view root) {
        // Roots are compared as exact strings and keep their first position: folder "/w" with
        // listed roots "/w" and "/x" gives "/w", "/x", while "/w/" would count as a further root.
        for (const auto& known : roots)
            if (known.get_string() == root)
                return;
        roots.emplace_back(root);
    };
    if (cwd)
        add(*cwd);
    if (const json::value* listed = pick("writableRoots", "writable_roots");
        listed && listed->is_array())
        for (const auto& root : listed->get_array())
            if (root.is_string())
                add(root.get_string());
    Map policy;
    policy["type"] = "workspaceWrite";
    policy["writableRoots"] = std::move(roots);
    policy["networkAccess"] = exactlyTrue(pick("networkAccess", "network_access"));
    policy["excludeTmpdirEnvVar"] =
        exactlyTrue(pick("excludeTmpdirEnvVar", "exclude_tmpdir_env_var"));
    policy["excludeSlashTmp"] = exactlyTrue(pick("excludeSlashTmp", "exclude_slash_tmp"));
    return policy;
}

// Reconnecting hits the connection that all agents share, so a retry is allowed only while nothing
// else depends on it: no agent at work and no other message with an open outcome.
bool TurnEngine::mayRetry(const std::optional<std::string>& receiptKey) const {
    if (m_service.isClosed())
        return false;
    for (const auto& [id, record] : m_service.store().agents()) {
        const json::string* status = platform::jsonString(record, "status");
        // The sending agent is not exempt. A steered message has an active turn by definition, so
        // it is not retried and its rejection goes to the caller.
        if (platform::hasValue(record, "activeTurn") || (status && *status == "running"))
            return false;
    }
    for (const auto& [key, receipt] : m_service.store().receipts()) {
        if (receiptKey && key == *receiptKey)
            continue;
        const json::string* status = platform::jsonString(receipt, "status");
        // "unknown" blocks as well as "sending", since the turn behind such a receipt may be
        // running unseen.
        if (status && (*status == "sending" || *status == "unknown"))
            return false;
    }
    return true;
}

QCoro::Task<json::value> TurnEngine::retryResourceRejection(Action action,
                                                            std::optional<std::string> receiptKey) {
    for (int retries = 0;; ++retries) {
        // The action is passed without moving it, as a later round needs it again.
        auto attempting = platform::outcomeOf<json::value>(action);
        platform::Outcome<json::value> attempt = co_await std::move(attempting);
        const std::exception_ptr failure = attempt.failure;
        // Success, another kind of failure, used-up retries or a busy connection all end the loop
        // with the attempt's own result. With a limit of 2, rejections at 0 and 1 lead to a
        // reconnect and the third is handed to the caller.
        if (!failure || !isResourceRejection(failure) || retries >= maxResourceRetries ||
            !mayRetry(receiptKey))
            co_return attempt.take();
        auto reconnecting = platform::failureOf(m_service.codex().reconnect());
        // If the reconnect fails too, the caller hears the original rejection, which is what
        // markUnsettled needs to drop the receipt.
        if (co_await std::move(reconnecting))
            std::rethrow_exception(failure);
        // Loaded threads and cached policies belong to the connection just replaced. Clearing both
        // makes turnCall resume the thread before it repeats the call.
        m_service.live().resumedAgents.clear();
        m_service.live().workspacePolicies.clear();
    }
}

} // namespace tolvane::session
