// Approvals, user-input requests, form elicitations and asynchronous questions as permission
// requests of an agent, and the answers that go back to Codex.
#include "tolvane/session/turn_engine.h"

#include "platform/async/shared_task.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/turn_engine_json.h"

namespace tolvane::session {

namespace json = platform::json;
using Map = json::object;
using codex::CodexServerRequest;
using namespace turn_detail;

namespace {

// Compared whole in kindOf, whereas user input and approvals are recognised by how their method
// name ends.
constexpr std::string_view elicitationMethod = "mcpServer/elicitation/request";

// The kind settles the record a client sees, the actions it offers and the shape of the reply.
// Other has no record of its own: onServerRequest refuses such a request at once.
enum class Kind { UserInput, Approval, Elicitation, Other };

// The suffix tests let one branch cover several methods: "item/permissions/requestApproval" ends
// with "requestApproval" and so counts as Approval. Its different reply is picked later, in
// approvalReply.
Kind kindOf(std::string_view method) {
    if (method.ends_with("requestUserInput"))
        return Kind::UserInput;
    if (method.ends_with("requestApproval"))
        return Kind::Approval;
    if (method == elicitationMethod)
        return Kind::Elicitation;
    return Kind::Other;
}

// What the caller of answerPermission gets. The reply to Codex is a separate object, built by the
// helpers below.
Map acceptedAnswer() {
    return {{"accepted", true}};
}

Map requestPayload(const std::string& agentId, const Map& request) {
    return {{"agentId", agentId}, {"request", request}};
}

Map declineElicitation() {
    return {{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}};
}

// The content is an empty object rather than null. offeredElicitation lets through only forms
// without required fields, so an empty form is already a complete answer.
Map acceptElicitation() {
    return {{"action", "accept"}, {"content", Map{}}, {"_meta", nullptr}};
}

Map unsupportedReply() {
    return {{"success", false}, {"contentItems", json::array{}}};
}

// Also ends with "requestApproval", so it travels as an ordinary approval until approvalReply
// tells it apart.
constexpr std::string_view permissionsMethod = "item/permissions/requestApproval";

// Codex asks for more permissions rather than for a decision: an answer grants a profile, all of
// what was asked for or, declined, nothing; the session-wide action keeps the grant for the
// session.
Map permissionsReply(const Map& params, std::string_view action) {
    // Null when the request names no permissions; accepting then grants an empty profile instead
    // of failing.
    const json::object* asked = platform::jsonObject(params, "permissions");
    const bool granted = action != "decline";
    Map reply;
    reply["permissions"] = granted && asked ? *asked : Map();
    // "acceptForSession" gives "session"; "accept" and "decline" both give "turn". For a decline
    // the scope has nothing to apply to, since the profile beside it is empty.
    reply["scope"] = granted && action == "acceptForSession" ? "session" : "turn";
    return reply;
}

// The answer to an approval with the action chosen ("accept", "acceptForSession", "decline").
Map approvalReply(const CodexServerRequest& request, std::string action) {
    // Tested first because this method's reply has no "decision" member. A decline becomes an
    // empty "permissions" with scope "turn" here, and {"decision": "decline"} for other approvals.
    if (request.method == permissionsMethod)
        return permissionsReply(request.params, action);
    return {{"decision", std::move(action)}};
}

// An empty map is how a refusal looks for user input: this reply has no member that says no.
Map answersReply(Map answers) {
    return {{"answers", std::move(answers)}};
}

// One question's answer is itself an object with a list, so the text "red" for question "q1" ends
// up as {"answers": {"q1": {"answers": ["red"]}}} once answersReply has wrapped it.
Map userAnswer(std::string text) {
    return {{"answers", json::array{json::value(std::move(text))}}};
}

// The ids come back as selectedActionId, and answerServerRequest checks them against its own
// lists. An action added here must be admitted there too, or choosing it throws
// invalid_permission_action. The session-wide choice is for approvals alone, as acceptElicitation
// has no place for a scope.
json::array actionsFor(Kind kind) {
    json::array actions;
    actions.push_back(Map{{"id", "accept"}, {"label", "允许"}, {"behavior", "allow"}});
    if (kind == Kind::Approval)
        actions.push_back(
            Map{{"id", "acceptForSession"}, {"label", "本次会话允许"}, {"behavior", "allow"}});
    actions.push_back(Map{{"id", "decline"}, {"label", "拒绝"}, {"behavior", "deny"}});
    return actions;
}

// The permission request record a phone sees for a Codex server request.
Map serverRequestRecord(const std::string& requestId, const CodexServerRequest& request,
                        Kind kind) {
    Map record;
    record["id"] = requestId;
    // The last branch stands for Approval: Other has been turned away before a record is built.
    record["kind"] = kind == Kind::UserInput     ? "question"
                     : kind == Kind::Elicitation ? "tool"
                                                 : "approval";
    record["name"] =
        kind == Kind::Elicitation ? std::string("CodexMcpElicitation") : request.method;
    if (kind == Kind::Elicitation) {
        record["title"] = "MCP approval: " + asText(request.params.if_contains("serverName"));
        record["description"] = platform::jsonValue(request.params, "message");
    }
    // A question is answered through updatedInput, so its list of actions is empty and its input
    // holds just the questions. The other kinds show the whole params.
    if (kind == Kind::UserInput) {
        Map input;
        input["questions"] = platform::jsonValue(request.params, "questions");
        record["input"] = std::move(input);
        record["actions"] = json::array();
    } else {
        record["input"] = request.params;
        record["actions"] = actionsFor(kind);
    }
    return record;
}

// Made from a thread item instead of a server request, so there is no method to name it by and no
// actions member.
Map asyncRecord(const std::string& requestId, const json::array& questions) {
    Map record;
    record["id"] = requestId;
    record["kind"] = "question";
    record["name"] = "request_user_input_async";
    record["input"] = Map{{"questions", questions}};
    record["title"] = "Question";
    return record;
}

// The questions of an asynchronous question item, as the phone shows them.
json::array questionList(const json::array& questions) {
    json::array list;
    for (std::size_t position = 0; position < questions.size(); ++position) {
        const json::value& entry = questions[position];
        if (!entry.is_object())
            continue;
        const json::string* title = platform::jsonString(entry.get_object(), "title");
        if (!title || isBlank(*title))
            continue;
        // A missing list of options leaves the question in place with an empty one, and options
        // that are not strings are dropped singly.
        json::array options;
        if (const json::array* given = platform::jsonArray(entry.get_object(), "options"))
            for (const auto& option : *given)
                if (option.is_string())
                    options.push_back(Map{{"label", option}});
        Map question;
        // Id and header count positions in the source list, not in the result. If entry 0 has a
        // blank title, entry 1 still becomes id "1" and "Question 2". Headers therefore stay
        // distinct and stable, which answerAsyncQuestion needs because it looks answers up by
        // header.
        question["id"] = std::to_string(position);
        question["header"] = "Question " + std::to_string(position + 1);
        question["question"] = *title;
        question["isOther"] = true;
        question["options"] = std::move(options);
        list.push_back(std::move(question));
    }
    return list;
}

// Whether an elicitation is a plain form the phone can confirm: no required fields.
bool offeredElicitation(const Map& params) {
    // A request without a mode is refused, while a missing schema, or a schema without a required
    // list, is accepted: there is then nothing the user would have to fill in.
    const json::string* mode = platform::jsonString(params, "mode");
    if (!mode || (*mode != "form" && *mode != "openai/form"))
        return false;
    const json::object* schema = platform::jsonObject(params, "requestedSchema");
    const json::array* required = schema ? platform::jsonArray(*schema, "required") : nullptr;
    return !required || required->empty();
}

// What Codex is told when nobody is asked: the request is declined.
Map declinedReply(const CodexServerRequest& request, Kind kind) {
    // Gives each kind its own form of refusal, so that Codex gets a reply in the shape of the call
    // it made. Other leaves the switch and takes the general refusal below.
    switch (kind) {
    case Kind::Approval:
        return approvalReply(request, "decline");
    case Kind::UserInput:
        return answersReply(Map());
    case Kind::Elicitation:
        return declineElicitation();
    case Kind::Other:
        break;
    }
    return unsupportedReply();
}

void appendRecord(Map& record, Map request) {
    // Indexing creates the member when it is absent, so an absent, null or wrongly typed list is
    // replaced by an empty one before the append.
    json::value& pending = record["pendingPermissions"];
    if (!pending.is_array())
        pending = json::array();
    pending.get_array().push_back(std::move(request));
}

// The selected action of an allowed answer; none when absent or null.
std::optional<std::string> selectedAction(const Map& response) {
    // Has three outcomes: nothing chosen, which lets the caller use its default; a string,
    // returned as it is for the caller to compare with its permitted ids; or another type, which
    // throws.
    const json::value* selected = response.if_contains("selectedActionId");
    if (!selected || selected->is_null())
        return std::nullopt;
    if (!selected->is_string())
        throw RuntimeException("invalid_permission_action");
    return std::string(selected->get_string());
}

// The reference points into `response`, which must outlive its use; both callers hold the response
// as a by-value coroutine parameter. An empty answers object is returned, while a missing one
// throws.
const Map& answersOf(const Map& response) {
    const json::object* updated = platform::jsonObject(response, "updatedInput");
    const json::object* answers = updated ? platform::jsonObject(*updated, "answers") : nullptr;
    if (!answers)
        throw RuntimeException("invalid_answers");
    return *answers;
}

} // namespace

void TurnEngine::respondQuietly(json::value id, Map result) {
    // The lambda captures nothing and takes its values as parameters. A coroutine keeps its
    // parameters in its own frame, but captures live in the lambda object, which is gone when this
    // function returns while the answer may still be under way.
    auto responding = [](codex::CodexRpc& codex, json::value id, Map result) -> QCoro::Task<> {
        try {
            co_await codex.respond(std::move(id), std::move(result));
        } catch (...) {
            // Codex learns nothing more from a failed answer; its request times out on its side.
        }
    };
    platform::detach(responding(m_service.codex(), std::move(id), std::move(result)), sessionLog,
                     "answering Codex");
}

// Either answers at once or leaves the request pending in two places, the live map and the agent's
// record. answerPermission needs the first and clients see the second, so dropPending has to clear
// both.
void TurnEngine::onServerRequest(const CodexServerRequest& request) {
    SessionService& service = m_service;
    if (service.isClosed())
        return;
    const Kind kind = kindOf(request.method);
    const json::string* thread = platform::jsonString(request.params, "threadId");
    const std::string agentId =
        thread ? service.agentOfThread(*thread).value_or(std::string()) : std::string();
    // Nobody could answer a request for a thread without an agent: Codex would wait for ever.
    if (agentId.empty()) {
        respondQuietly(request.id, declinedReply(request, kind));
        return;
    }
    if (kind == Kind::Elicitation && !offeredElicitation(request.params)) {
        respondQuietly(request.id, declineElicitation());
        return;
    }
    // Must come before the record is built, because the code below would present an unclassified
    // request as an approval.
    if (kind == Kind::Other) {
        respondQuietly(request.id, unsupportedReply());
        return;
    }
    // The text form serves as map key and record id. The original JSON value stays in the stored
    // request, since Codex must be answered with the id it sent.
    const std::string requestId = asText(&request.id);
    // Entered before the event goes out: without this entry answerPermission throws
    // permission_not_found. Request "7" of agent "a1" gets the key "a1:7", so equal request ids of
    // two agents do not collide.
    service.live().pendingServerRequests[agentId + ":" + requestId] = request;
    Map record = serverRequestRecord(requestId, request, kind);
    Map& agent = service.agent(agentId);
    appendRecord(agent, record);
    service.emitEvent("agent_permission_request", requestPayload(agentId, record));
    service.changed(agent);
    attention(agentId, "permission");
}

// True when either place held the request. The two can differ, so a miss in the live map does not
// end the search.
bool TurnEngine::dropPending(const std::string& agentId, const std::string& requestId) {
    bool removed = m_service.live().pendingServerRequests.erase(agentId + ":" + requestId) > 0;
    // removeRecord stands on the left of the `||` on purpose: the other way round, a hit in the
    // live map would skip the call and leave the record on the agent.
    if (Map* record = m_service.store().agents().find(agentId))
        removed = removeRecord(*record, requestId) || removed;
    return removed;
}

// Announces the resolution even if nothing was left to drop. The agent is looked up afresh because
// the callers have awaited by now and it may be gone.
void TurnEngine::resolvePermission(const std::string& agentId, const std::string& requestId) {
    dropPending(agentId, requestId);
    m_service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
    if (const Map* record = m_service.store().agents().find(agentId))
        m_service.changed(*record);
}

QCoro::Task<Map> TurnEngine::answerPermission(Map message, std::string clientId) {
    SessionService& service = m_service;
    const std::string agentId = requiredString(message, "agentId");
    const std::string requestId = requiredString(message, "requestId");
    service.requireWritable(agentId);
    // This lookup also rejects a second answer: once the first has been resolved, the entry is
    // gone.
    auto pending = service.live().pendingServerRequests.find(agentId + ":" + requestId);
    if (pending == service.live().pendingServerRequests.end())
        throw RuntimeException("permission_not_found");
    const json::object* response = platform::jsonObject(message, "response");
    const json::string* behavior = response ? platform::jsonString(*response, "behavior") : nullptr;
    if (!behavior || (*behavior != "allow" && *behavior != "deny"))
        throw RuntimeException("invalid_permission");
    const bool allowed = *behavior == "allow";
    // Copied, because the entry may be erased while the answer is awaited and the iterator would
    // then dangle. The entry itself stays until resolvePermission, so an answer that fails on the
    // way can be given again.
    CodexServerRequest request = pending->second;
    // An asynchronous question is no call Codex is waiting on. Its request was assembled in
    // receiveAsyncQuestion under a local id, so the answer goes out as a message and not through
    // respond.
    if (request.method == asyncQuestionMethod) {
        auto answering = answerAsyncQuestion(agentId, requestId, std::move(request), allowed,
                                             *response, std::move(clientId));
        co_return co_await std::move(answering);
    }
    auto answering =
        answerServerRequest(agentId, requestId, std::move(request), allowed, *response);
    co_return co_await std::move(answering);
}

// The checks run before respond, so an invalid answer throws while the request is still pending
// and unchanged.
QCoro::Task<Map> TurnEngine::answerServerRequest(std::string agentId, std::string requestId,
                                                 CodexServerRequest request, bool allowed,
                                                 Map response) {
    SessionService& service = m_service;
    Map reply;
    switch (kindOf(request.method)) {
    case Kind::Elicitation: {
        // The selected action is read for an allowed answer alone. A denial that also carries
        // "accept" still declines.
        const std::optional<std::string> action = allowed ? selectedAction(response) : std::nullopt;
        if (action && *action != "accept")
            throw RuntimeException("invalid_permission_action");
        reply = allowed ? acceptElicitation() : declineElicitation();
        break;
    }
    case Kind::UserInput: {
        Map answers;
        // A denial skips this block and sends the empty map.
        if (allowed) {
            const Map& given = answersOf(response);
            if (const json::array* questions = platform::jsonArray(request.params, "questions")) {
                for (const auto& entry : *questions) {
                    if (!entry.is_object())
                        continue;
                    const Map& question = entry.get_object();
                    const json::string* id = platform::jsonString(question, "id");
                    if (!id)
                        continue;
                    // Clients may key an answer by header or by id, but the reply to Codex is
                    // keyed by id. With id "q1", header "Color" and the answer {"Color": "red"},
                    // "red" is stored under "q1". An absent or null header entry falls back to the
                    // id; a header entry of another type does not, and the question is left out.
                    const json::value* answer = nullptr;
                    if (const json::string* header = platform::jsonString(question, "header"))
                        answer = given.if_contains(*header);
                    if (!answer || answer->is_null())
                        answer = given.if_contains(*id);
                    if (answer && answer->is_string())
                        answers[*id] = userAnswer(std::string(answer->get_string()));
                }
            }
        }
        reply = answersReply(std::move(answers));
        break;
    }
    default: {
        const std::optional<std::string> action = allowed ? selectedAction(response) : std::nullopt;
        if (action && *action != "accept" && *action != "acceptForSession")
            throw RuntimeException("invalid_permission_action");
        // An allowed answer without a chosen action counts as a plain "accept", valid for the turn
        // and not the session.
        reply = approvalReply(request, allowed ? action.value_or("accept") : "decline");
        break;
    }
    }
    // Codex is told first. If this throws, the request remains pending and visible, and the user
    // can try again.
    co_await service.codex().respond(request.id, std::move(reply));
    resolvePermission(agentId, requestId);
    co_return acceptedAnswer();
}

QCoro::Task<Map> TurnEngine::answerAsyncQuestion(std::string agentId, std::string requestId,
                                                 CodexServerRequest request, bool allowed,
                                                 Map response, std::string clientId) {
    SessionService& service = m_service;
    // A denial sends nothing to the agent; the question is just marked as resolved below.
    if (allowed) {
        const Map& given = answersOf(response);
        std::string text = "Answers to your questions:";
        if (const json::array* questions = platform::jsonArray(request.params, "questions")) {
            for (const auto& entry : *questions) {
                if (!entry.is_object())
                    continue;
                const Map& question = entry.get_object();
                const json::string* header = platform::jsonString(question, "header");
                const json::string* answer =
                    header ? platform::jsonString(given, *header) : nullptr;
                // One missing or blank answer rejects the whole set before anything is sent,
                // unlike user input above, where unanswered questions are left out.
                if (!answer || isBlank(*answer))
                    throw RuntimeException("invalid_answers");
                // A question "Which port?" answered " 8080 " adds a blank line, then the question,
                // then "8080" on its own line.
                text += "\n\n" + asText(question.if_contains("question")) + "\n" + trimmed(*answer);
            }
        }
        // Derived from the request id, so answering again uses the same message id and meets the
        // receipt of the first try. receiveAsyncQuestion and reconcileAsyncAnswerReceipts rebuild
        // the same string to find that receipt, so the three must agree.
        const std::string messageId = "answer-" + requestId;
        auto sending = [this, agentId, text, messageId, clientId]() {
            return sendAnswer(agentId, text, messageId, clientId);
        };
        auto sent = service.serial(agentId, std::move(sending));
        co_await std::move(sent);
    }
    // Reached after a denial or a successful send. Both sets change before the one save, and the
    // question disappears for clients after that save has succeeded.
    const std::string key = agentId + ":" + requestId;
    service.store().resolvedQuestions().insert(key);
    service.store().pendingAsyncQuestions().erase(key);
    co_await service.store().save();
    resolvePermission(agentId, requestId);
    co_return acceptedAnswer();
}

QCoro::Task<Map> TurnEngine::sendAnswer(std::string agentId, std::string text,
                                        std::string messageId, std::string clientId) {
    // Takes the form of a client's message, so the answer passes the same checks and receipts as
    // typed text. Without an activeTurnBehavior member, send starts a new turn.
    Map message;
    message["agentId"] = agentId;
    message["text"] = std::move(text);
    message["messageId"] = std::move(messageId);
    // The answer joins a turn that is running, so the agent reads it at once.
    if (activeTurnId(m_service.agent(agentId)))
        message["activeTurnBehavior"] = "steer";
    // An answer whose send timed out is looked for in the thread; one Codex never got may be
    // sent again, or the question could never be allowed.
    auto sending = send(std::move(agentId), std::move(message), std::move(clientId),
                        SendOptions{.retryWhenNotTaken = true});
    co_return co_await std::move(sending);
}

void TurnEngine::receiveAsyncQuestion(const std::string& agentId, const Map& item,
                                      bool fromHistory) {
    SessionService& service = m_service;
    const json::string* type = platform::jsonString(item, "type");
    const json::string* delivery = platform::jsonString(item, "delivery");
    const json::array* questions = platform::jsonArray(item, "questions");
    const json::string* itemId = platform::jsonString(item, "id");
    // Ordinary items come through here as well; whatever is not an asynchronous question is passed
    // over without an error.
    if (!type || *type != "agentMessage" || !delivery || *delivery != "async" || !questions ||
        !itemId)
        return;
    json::array list = questionList(*questions);
    if (list.empty())
        return;
    // Built from the item id, so the same item gives the same key whenever it is read again: item
    // "m1" of agent "a1" becomes "a1:permission-m1".
    const std::string requestId = "permission-" + std::string(*itemId);
    const std::string key = agentId + ":" + requestId;
    auto& store = service.store();
    if (service.live().pendingServerRequests.contains(key) ||
        store.resolvedQuestions().contains(key))
        return;
    // send saves the accepted receipt before answerAsyncQuestion marks the question resolved. If
    // the program stopped between the two, the receipt is the proof that the answer arrived, and
    // the marking is made up for here.
    const Map* receipt = store.receipts().find(agentId + ":answer-" + requestId);
    const json::string* status = receipt ? platform::jsonString(*receipt, "status") : nullptr;
    if (status && *status == "accepted") {
        store.resolvedQuestions().insert(key);
        store.pendingAsyncQuestions().erase(key);
        platform::detach(store.save(), sessionLog, "saving the sessions");
        return;
    }
    // After a restart the live map is empty but the stored set is not, so a question still open is
    // raised again from history. One the store does not know as pending is left alone.
    if (fromHistory && !store.pendingAsyncQuestions().contains(key))
        return;
    Map* agent = store.agents().find(agentId);
    // answerPermission demands a writable agent, so a question raised for a read-only one could
    // not be answered.
    if (!agent || service.agentReadOnly(*agent))
        return;
    // A question restored from history is already in the set and needs no save. For a new one, a
    // save that has failed by the time it returns stops the raising; one still running is not
    // waited for.
    if (!store.pendingAsyncQuestions().contains(key)) {
        store.pendingAsyncQuestions().insert(key);
        // A question the store cannot keep is not raised: it would be lost at the next start.
        if (platform::Future<void> saving = store.save(); saving.isDone() && saving.failed())
            return;
    }
    Map params;
    params["questions"] = list;
    params["itemId"] = std::string(*itemId);
    service.live().pendingServerRequests[key] =
        CodexServerRequest{json::value(requestId), std::string(asyncQuestionMethod), params};
    Map record = asyncRecord(requestId, list);
    appendRecord(*agent, record);
    service.emitEvent("agent_permission_request", requestPayload(agentId, record));
    attention(agentId, "permission");
}

void TurnEngine::reconcileAsyncAnswerReceipts(const std::string& agentId,
                                              const std::map<std::string, const Map*>& items,
                                              const std::map<std::string, std::string>& itemTurns) {
    SessionService& service = m_service;
    auto& store = service.store();
    // Maps message ids to turn ids. A user message is entered under its client id and its own id,
    // since either may be the id the answer was sent with; emplace keeps the first turn found for
    // an id.
    std::map<std::string, std::string> messageTurns;
    for (const auto& [itemId, item] : items) {
        const json::string* type = platform::jsonString(*item, "type");
        auto turn = itemTurns.find(itemId);
        if (!type || *type != "userMessage" || turn == itemTurns.end())
            continue;
        if (const json::string* clientId = platform::jsonString(*item, "clientId"))
            messageTurns.emplace(std::string(*clientId), turn->second);
        if (const json::string* id = platform::jsonString(*item, "id"))
            messageTurns.emplace(std::string(*id), turn->second);
    }
    // The colon belongs to the prefix: without it agent "a1" would also match the keys of "a12".
    // The keys are copied first because the loop below erases from the set.
    const std::string prefix = agentId + ":";
    std::vector<std::string> keys;
    for (const auto& key : store.pendingAsyncQuestions())
        if (key.starts_with(prefix))
            keys.push_back(key);
    bool settled = false;
    for (const auto& key : keys) {
        const std::string requestId = key.substr(prefix.size());
        Map* receipt = store.receipts().find(agentId + ":answer-" + requestId);
        if (!receipt)
            continue;
        auto message = messageTurns.find("answer-" + requestId);
        const json::string* status = platform::jsonString(*receipt, "status");
        const bool accepted = status && *status == "accepted";
        // The receipt shows a try, but neither it nor the thread proves arrival, so the question
        // stays open.
        if (!accepted && message == messageTurns.end())
            continue;
        // A message found in the thread overrules whatever the receipt says and supplies its turn
        // id. A receipt already accepted settles the question even when these items do not contain
        // the message.
        if (message != messageTurns.end()) {
            (*receipt)["status"] = "accepted";
            (*receipt)["turnId"] = message->second;
            (*receipt)["acceptedAt"] = now();
        }
        store.resolvedQuestions().insert(key);
        store.pendingAsyncQuestions().erase(key);
        if (dropPending(agentId, requestId))
            service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
        settled = true;
    }
    if (settled)
        platform::detach(store.save(), sessionLog, "saving the sessions");
}

void TurnEngine::retireAsyncQuestions(const std::string& agentId) {
    SessionService& service = m_service;
    auto& store = service.store();
    const std::string prefix = agentId + ":";
    std::vector<std::string> keys;
    for (const auto& key : store.pendingAsyncQuestions())
        if (key.starts_with(prefix))
            keys.push_back(key);
    if (keys.empty())
        return;
    for (const auto& key : keys) {
        // The key is not added to resolvedQuestions. Reading history later still does not raise
        // the question, because that needs a key which is pending.
        store.pendingAsyncQuestions().erase(key);
        const std::string requestId = key.substr(prefix.size());
        dropPending(agentId, requestId);
        service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
    }
    platform::detach(store.save(), sessionLog, "saving the sessions");
}

// Carries over questions that the persistence data marks as settled. The result tells whether the
// stored sets or the pending requests changed; nothing is saved here, so that is left to the
// caller.
bool TurnEngine::migrateQuestionResolutions(const std::string& agentId, const Map& persistence) {
    SessionService& service = m_service;
    service.agent(agentId);
    auto& store = service.store();
    const json::object* metadata = platform::jsonObject(persistence, "metadata");
    const json::object* questions =
        metadata ? platform::jsonObject(*metadata, "asyncQuestions") : nullptr;
    if (!questions)
        return false;
    bool changed = false;
    bool removed = false;
    for (const auto& [name, entry] : *questions) {
        if (!entry.is_object())
            continue;
        const json::object* item = platform::jsonObject(entry.get_object(), "item");
        const json::string* type = item ? platform::jsonString(*item, "type") : nullptr;
        const json::string* delivery = item ? platform::jsonString(*item, "delivery") : nullptr;
        const json::string* itemId = item ? platform::jsonString(*item, "id") : nullptr;
        if (!type || *type != "agentMessage" || !delivery || *delivery != "async" || !itemId ||
            itemId->empty())
            continue;
        const json::value* resolution = entry.get_object().if_contains("resolution");
        bool resolved =
            resolution && resolution->is_string() && resolution->get_string() == "dismissed";
        if (resolution && resolution->is_array()) {
            // A list counts as settled when its members are all strings: ["a", "b"] does, ["a", 3]
            // does not, and an empty list does as well.
            resolved = true;
            for (const auto& value : resolution->get_array())
                resolved = resolved && value.is_string();
        }
        if (!resolved)
            continue;
        const std::string requestId = "permission-" + std::string(*itemId);
        const std::string key = agentId + ":" + requestId;
        if (!store.resolvedQuestions().contains(key)) {
            store.resolvedQuestions().insert(key);
            changed = true;
        }
        // The erase comes first so that it runs even when `changed` is already true.
        changed = store.pendingAsyncQuestions().erase(key) || changed;
        if (dropPending(agentId, requestId)) {
            removed = changed = true;
            service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
        }
    }
    // One notice after the loop covers all dropped requests; a change in the stored sets alone
    // shows nothing new on the agent.
    if (removed)
        service.changed(service.agent(agentId));
    return changed;
}

} // namespace tolvane::session
