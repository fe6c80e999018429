/*
 * Plays an app-server on standard input and output by following a JSON scenario. Input is cut into
 * lines, or goes through the proxy framing, and `handleLine` records and parses each message.
 * `handleMessage` then picks the answer: the echo, the scripted thread, the first matching rule,
 * or a default. Actions gather their output in a `Batch`, and batches leave through `m_output`.
 * The rules and start settings are pointers into the stored scenario, so it must stay unchanged
 * while the server lives.
 */
#include "testing/fake_codex/fake_codex_app_server.h"
#include "testing/fake_codex/fake_codex_thread.h"

#include "testing/fake_codex/fake_codex_values.h"

#include <QDir>
#include <QTimer>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace fake_codex {

namespace json = boost::json;

namespace {

// Large reads keep a 32 MiB echo round trip cheap.
constexpr qsizetype kReadChunk = 4 * 1024 * 1024;

OutputShaping shapingOf(const json::object* output) {
    OutputShaping shaping;
    shaping.crlf = boolOf(output, "crlf");
    shaping.emptyLines = boolOf(output, "emptyLines");
    shaping.splitBytes = static_cast<int>(intOf(output, "splitBytes"));
    shaping.splitPauseMs = static_cast<int>(intOf(output, "splitPauseMs", 5));
    return shaping;
}

// A rule without a method matches nothing. "*" is a wildcard only as a plain string; inside a list
// it is compared literally, so ["a", "b"] matches just these two names.
bool methodMatches(const json::value* pattern, const std::string& method) {
    if (!pattern)
        return false;
    if (const auto* text = pattern->if_string())
        return *text == "*" || *text == method;
    if (const auto* list = pattern->if_array()) {
        for (const auto& entry : *list) {
            if (const auto* text = entry.if_string(); text && *text == method)
                return true;
        }
    }
    return false;
}

// The echo answer without parsing, for the compact request shape {"id":N,"method":"..","params":..}
// that clients write: the params bytes are copied as they came, so a 32 MiB object costs only the
// copy. Gives nothing for any other shape, which then takes the parsing path.
std::optional<QByteArray> fastEcho(QByteArrayView line) {
    if (line.endsWith('\r'))
        line.chop(1);
    constexpr QByteArrayView idKey = R"({"id":)";
    constexpr QByteArrayView methodKey = R"(,"method":")";
    constexpr QByteArrayView paramsKey = R"(,"params":)";
    // This checks only the outline of the line. What lies between is not validated, so malformed
    // params would be echoed as they came.
    if (!line.startsWith(idKey) || !line.endsWith('}'))
        return std::nullopt;
    qsizetype at = idKey.size();
    const qsizetype idStart = at;
    // Only plain digits are taken as the id. A string id or a negative one stops the scan at its
    // first character and leaves the line to the parser.
    while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) != 0))
        ++at;
    if (at == idStart || !line.sliced(at).startsWith(methodKey))
        return std::nullopt;
    const QByteArrayView id = line.sliced(idStart, at - idStart);
    at += methodKey.size();
    const qsizetype quote = line.indexOf('"', at);
    // With a backslash in the name, the quote that was found might itself be escaped and not end
    // the name, so the parser has to decide.
    if (quote < 0 || line.sliced(at, quote - at).contains('\\'))
        return std::nullopt;
    at = quote + 1;
    if (!line.sliced(at).startsWith(paramsKey))
        return std::nullopt;
    at += paramsKey.size();
    // The last byte is the request's own closing brace and is left out. From
    // {"id":7,"method":"m","params":{"a":1}} the params are {"a":1} and the answer is
    // {"id":7,"result":{"a":1}}.
    const QByteArrayView params = line.sliced(at, line.size() - 1 - at);
    if (params.isEmpty())
        return std::nullopt;
    QByteArray answer;
    // The fixed pieces come to 18 bytes, so 24 is enough and the large copy is not repeated by a
    // growing buffer.
    answer.reserve(params.size() + id.size() + 24);
    answer += R"({"id":)";
    answer += id;
    answer += R"(,"result":)";
    answer += params;
    answer += "}\n";
    return answer;
}

// Whether every key of `wanted` is in `params` with an equal value.
bool paramsContain(const json::value& params, const json::value* wanted) {
    // A rule that asks for nothing fits any message, and so does one whose "params" is not an
    // object.
    if (!wanted || !wanted->is_object())
        return true;
    const auto* object = params.if_object();
    // Params that are not an object can satisfy only an empty wish.
    if (!object)
        return wanted->get_object().empty();
    // Extra keys in the message do no harm, but each wanted value must be equal as a whole.
    // {"a":1} fits {"a":1,"b":2}, while {"a":{"x":1}} does not fit {"a":{"x":1,"y":2}}.
    for (const auto& [key, value] : wanted->get_object()) {
        const auto* found = object->if_contains(key);
        if (!found || *found != value)
            return false;
    }
    return true;
}

} // namespace

AppServer::AppServer(json::object scenario, bool proxy)
    : m_scenario(std::move(scenario)) {
    m_start = objectOf(&m_scenario, "start");
    if (const auto* rules = m_scenario.if_contains("rules"))
        m_rules = rules->if_array();
    m_echo = boolOf(&m_scenario, "echo");
    m_output = std::make_unique<Output>(shapingOf(objectOf(&m_scenario, "output")));
    if (proxy) {
        // With a proxy, input reaches `handleLine` as message texts from the framing, and output
        // texts are wrapped by it on the way out. The code in between is the same for both
        // transports.
        m_proxy = std::make_unique<ProxyFraming>(
            objectOf(&m_scenario, "proxy"),
            ProxyFraming::Handlers{
                .answer = [this](const QByteArray& answer) { onUpgrade(answer); },
                .message = [this](const QByteArray& text) { handleLine(text); },
            });
        m_output->setFraming([this](const QByteArray& text) { return m_proxy->textFrames(text); });
    }
    const std::string record = textOf(&m_scenario, "record");
    // Opened for appending, so lines from earlier runs or other processes are kept. The descriptor
    // is not passed on to child processes.
    if (!record.empty())
        m_recordFd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The shared traffic file of a contract run, which checks the lines against Codex's schema.
    const QByteArray traffic = qgetenv("PELVARO_CODEX_TRAFFIC");
    if (!traffic.isEmpty())
        m_trafficFd = ::open(traffic.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Plays the scripted start in a fixed order: the signal setting, the greeting texts, the noise,
// and then either an exit, a hang or normal reading. The texts are written directly and not
// through `m_output`, so they carry no framing.
void AppServer::start() {
    if (boolOf(m_start, "ignoreSigterm"))
        std::signal(SIGTERM, SIG_IGN);
    const std::string out = textOf(m_start, "stdout");
    writeAll(1, out.data(), static_cast<qsizetype>(out.size()));
    const std::string err = textOf(m_start, "stderr");
    writeAll(2, err.data(), static_cast<qsizetype>(err.size()));
    if (const auto noise = intOf(m_start, "stderrBytes"); noise > 0) {
        // Noise goes out in lines of 1024 bytes, the last one cut to fit. 2500 bytes become 1024,
        // 1024 and 452, and the final piece then has no line feed.
        QByteArray line(1023, 'e');
        line += '\n';
        for (std::int64_t left = noise; left > 0; left -= line.size())
            writeAll(2, line.constData(), std::min<qsizetype>(line.size(), left));
    }
    if (const auto* exit = objectOf(m_start, "exit")) {
        const int code = static_cast<int>(intOf(exit, "code", 1));
        // `_exit` ends the process without destructors or exit handlers, as a crash would. Input
        // is not read in this case, so requests sent before the delay is over stay unanswered.
        QTimer::singleShot(static_cast<int>(intOf(exit, "delayMs")), [code] { ::_exit(code); });
        return;
    }
    if (boolOf(m_start, "hang"))
        return; // the loop runs on with nothing to read
    // A bigger pipe lets large messages arrive in fewer reads.
    ::fcntl(0, F_SETPIPE_SZ, 1024 * 1024);
    // Created only here, so a scripted exit or hang leaves the input untouched. The pipe size set
    // before it is a mere speed-up: its result is ignored, as the call fails when the input is not
    // a pipe.
    m_notifier = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &AppServer::onReadable);
}

void AppServer::onReadable() {
    const qsizetype before = m_buffer.size();
    // The buffer is enlarged so that the read lands right behind the unfinished line, and is cut
    // back below to what really came. This saves a copy from a separate chunk.
    m_buffer.resize(before + kReadChunk);
    ssize_t got;
    do {
        got = ::read(0, m_buffer.data() + before, static_cast<size_t>(kReadChunk));
    } while (got < 0 && errno == EINTR);
    m_buffer.resize(before + std::max<ssize_t>(got, 0));
    // A read error is handled like the end of the input.
    if (got <= 0) {
        onEndOfInput();
        return;
    }
    if (m_proxy) {
        // The bytes are handed over whole, which leaves `m_buffer` empty; the line splitting and
        // `m_scanned` below play no part with a proxy.
        const QByteArray chunk = std::exchange(m_buffer, QByteArray());
        m_proxy->consume(chunk);
        return;
    }
    // Finished lines are removed together after the loop and not one by one, which would move the
    // rest of the buffer each time. From "a\nb\nc" the lines "a" and "b" are handled, `consumed`
    // is 4, and "c" stays with `m_scanned` at 1.
    qsizetype consumed = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', std::max(m_scanned, consumed));
        if (end < 0)
            break;
        handleLine(m_buffer.mid(consumed, end - consumed));
        consumed = end + 1;
    }
    if (consumed > 0)
        m_buffer.remove(0, consumed);
    // Only the new bytes can hold the next line feed: a long line is not rescanned per read.
    m_scanned = m_buffer.size();
}

void AppServer::onEndOfInput() {
    // At its end the input stays readable, so the notifier must be off even when the scenario
    // wants the process to live on.
    m_notifier->setEnabled(false);
    if (textOf(m_start, "stdinEof", "exit") == "ignore")
        return;
    // The exit travels as a batch through `m_output`, the same way as the answers, and does not
    // end the process from here.
    Batch batch;
    batch.exit(static_cast<int>(intOf(m_start, "eofExitCode", 0)));
    m_output->send(std::move(batch));
}

void AppServer::onUpgrade(const QByteArray& answer) {
    // The answer and what the scenario sends right behind it leave in one write.
    Batch batch;
    batch.stdoutBytes(answer);
    const auto* proxy = objectOf(&m_scenario, "proxy");
    // These actions answer no message, so they get an empty one: a "result" among them writes
    // nothing unless the action brings its own id.
    if (const auto* after = proxy ? proxy->if_contains("afterUpgrade") : nullptr;
        after && after->is_array())
        runActions(after->get_array(), Incoming{}, batch);
    m_output->send(std::move(batch));
}

void AppServer::handleLine(const QByteArray& line) {
    // Recording comes before any parsing, so echoed lines and lines that are not valid JSON are in
    // the files too.
    if (m_recordFd >= 0 || m_trafficFd >= 0) {
        QByteArray entry = line;
        entry += '\n';
        for (int fd : {m_recordFd, m_trafficFd})
            if (fd >= 0)
                writeAll(fd, entry.constData(), entry.size());
    }
    // The quick path is merely a shortcut. When it gives nothing, the line is parsed and
    // `handleMessage` does the echo.
    if (m_echo) {
        if (auto answer = fastEcho(line)) {
            Batch batch;
            batch.stdoutBytes(*answer);
            m_output->send(std::move(batch));
            return;
        }
    }
    json::error_code error;
    json::parse_options options;
    // The parser's default limit is 32 levels, and a deeper message would be dropped below as an
    // error.
    options.max_depth = 1024;
    json::value value =
        json::parse(json::string_view(line.constData(), static_cast<std::size_t>(line.size())),
                    error, {}, options);
    // Dropped without an error answer, so a client that sent a broken line waits in vain.
    if (error || !value.is_object())
        return;
    handleMessage(value.get_object());
}

void AppServer::handleMessage(const json::object& object) {
    Incoming message;
    // A null id counts as none, which makes the message a notification.
    if (const auto* id = object.if_contains("id"); id && !id->is_null())
        message.id = *id;
    const auto* method = object.if_contains("method");
    if (method && method->is_string())
        message.method = std::string(method->get_string());
    if (const auto* params = object.if_contains("params"))
        message.params = *params;

    // In echo mode the thread and the rules are not consulted. Notifications get no answer, and
    // missing or null params are echoed as an empty object.
    if (m_echo) {
        if (message.id && !message.method.empty()) {
            Batch batch;
            batch.stdoutBytes(m_output->frame(
                json::object{{"id", *message.id},
                             {"result", message.params.is_null() ? json::value(json::object{})
                                                                 : std::move(message.params)}}));
            m_output->send(std::move(batch));
        }
        return;
    }
    if (message.method.empty())
        return; // an answer to one of our server requests, or noise

    // The scripted thread comes before the rules and returns before the counting below, so
    // requests it answers do not advance a rule's "occurrence". A method it has no answer for
    // falls through to the rules.
    if (const auto* thread = objectOf(&m_scenario, "thread"); thread && message.id) {
        if (auto result = fake_codex::threadAnswer(*thread, message.method, message.params)) {
            Batch batch;
            batch.stdoutBytes(
                m_output->frame(json::object{{"id", *message.id}, {"result", std::move(*result)}}));
            m_output->send(std::move(batch));
            return;
        }
    }
    // Counted from 1 for each method, whether or not a rule matches. A rule with "occurrence" 2 is
    // therefore passed over for the first such message, taken for the second and passed over again
    // for the third.
    const int occurrence = ++m_seen[message.method];
    if (m_rules) {
        // The first fitting rule wins, so narrow rules have to stand before broad ones such as
        // "*". The index also names the rule's place in `m_held`.
        for (std::size_t index = 0; index < m_rules->size(); ++index) {
            const auto* rule = (*m_rules)[index].if_object();
            if (!rule || !methodMatches(rule->if_contains("method"), message.method))
                continue;
            if (rule->contains("occurrence") && intOf(rule, "occurrence") != occurrence)
                continue;
            if (!paramsContain(message.params, rule->if_contains("params")))
                continue;
            runRule(*rule, index, std::move(message));
            return;
        }
    }
    Batch batch;
    // Only an "initialize" that no rule took is delayed. The timer gets its own copy of the
    // message, as this call has long returned when it fires.
    const auto delay = message.method == "initialize" ? intOf(m_start, "initializeDelayMs") : 0;
    if (delay > 0) {
        QTimer::singleShot(static_cast<int>(delay), this, [this, message] {
            Batch later;
            writeDefault(message, later);
            m_output->send(std::move(later));
        });
        return;
    }
    writeDefault(message, batch);
    m_output->send(std::move(batch));
}

// Runs a rule's actions, at once or when enough messages have gathered. A rule without actions
// still takes the message, which is how a scenario leaves a request unanswered.
void AppServer::runRule(const json::object& rule, std::size_t ruleIndex, Incoming message) {
    static const json::array none;
    const auto* actionsValue = rule.if_contains("actions");
    // Points into the scenario or to the static empty array, so it stays valid while the message
    // is held back.
    const json::array* actions =
        actionsValue && actionsValue->is_array() ? &actionsValue->get_array() : &none;
    const auto hold = intOf(&rule, "hold");
    if (hold <= 0) {
        Batch now;
        runActions(*actions, message, now);
        m_output->send(std::move(now));
        return;
    }
    // With "hold" 2 the first message is parked and the second releases both. If fewer come, those
    // parked are never answered.
    auto& held = m_held[ruleIndex];
    held.push_back({actions, std::move(message)});
    if (static_cast<std::int64_t>(held.size()) < hold)
        return;
    // The list is emptied before the actions run, so the next message begins a new round.
    // "reverse" answers the newest first, which lets a test see replies out of order.
    std::vector<Held> released = std::move(held);
    held.clear();
    if (textOf(&rule, "release", "forward") == "reverse")
        std::reverse(released.begin(), released.end());
    Batch now;
    for (const auto& entry : released)
        runActions(*entry.actions, entry.message, now);
    m_output->send(std::move(now));
}

// Carries out actions in order, with delays that add up. For a result, then a notify with
// "delayMs" 100, then an exit with "delayMs" 50, the result joins `now`, the notify leaves after
// 100 ms and the exit after 150 ms. Sending `now` is left to the caller, so several held messages
// can share one batch.
void AppServer::runActions(const json::array& actions, const Incoming& message, Batch& now) {
    // Actions after a delay are collected into their own batch and sent when their time comes.
    std::int64_t at = 0;
    // Shared, because the timer's callback must keep its batch after this method has returned.
    auto batch = std::make_shared<Batch>();
    bool immediate = true;
    // Closes the current batch: before the first delay its items move into `now`, later ones get a
    // timer. It must run before `at` grows, or the earlier actions would go out with the later
    // delay.
    auto flush = [&] {
        if (immediate) {
            for (auto& item : batch->take()) {
                switch (item.kind) {
                case Batch::Kind::Stdout:
                    now.stdoutBytes(item.bytes);
                    break;
                case Batch::Kind::Stderr:
                    now.stderrBytes(item.bytes);
                    break;
                case Batch::Kind::CloseStdout:
                    now.closeStdout();
                    break;
                case Batch::Kind::Exit:
                    now.exit(item.exitCode);
                    break;
                }
            }
        } else if (!batch->empty()) {
            // Just the finished output waits for the timer; the message itself was already used by
            // `applyAction`. With `this` as context the timer does not fire once the server is
            // gone.
            QTimer::singleShot(static_cast<int>(at), this,
                               [this, batch] { m_output->send(std::move(*batch)); });
        }
        batch = std::make_shared<Batch>();
    };
    for (const auto& entry : actions) {
        const auto* action = entry.if_object();
        if (!action)
            continue;
        if (const auto delay = intOf(action, "delayMs"); delay > 0) {
            flush();
            at += delay;
            immediate = false;
        }
        applyAction(*action, message, *batch);
    }
    flush();
}

// An action does one thing, chosen by the first key in this order: with both "result" and "notify"
// only the result is written. An action holding nothing but "delayMs" matches no branch and merely
// sets a pause for those after it.
void AppServer::applyAction(const json::object& action, const Incoming& message, Batch& batch) {
    if (const auto* value = action.if_contains("result")) {
        answer(message, "result", *value, action, batch);
    } else if (const auto* error = action.if_contains("error")) {
        answer(message, "error", *error, action, batch);
    } else if (boolOf(&action, "resultParams")) {
        answer(message, "result", message.params.is_null() ? json::object{} : message.params,
               action, batch);
    } else if (boolOf(&action, "default")) {
        // Works on a copy, so an id given in the action changes this one answer and not the
        // message that later actions see.
        Incoming target = message;
        if (const auto* id = action.if_contains("id"))
            target.id = *id;
        writeDefault(target, batch);
    } else if (const auto* notify = action.if_contains("notify")) {
        json::object out{{"method", *notify}};
        if (const auto* params = action.if_contains("params"))
            out["params"] = *params;
        batch.stdoutBytes(m_output->frame(out));
    } else if (const auto* request = action.if_contains("request")) {
        const auto* id = action.if_contains("id");
        // A request from the server needs an id; without one in the action it is 0. The client's
        // reply has no method and is dropped by `handleMessage`.
        json::object out{{"id", id ? *id : json::value(0)}, {"method", *request}};
        if (const auto* params = action.if_contains("params"))
            out["params"] = *params;
        batch.stdoutBytes(m_output->frame(out));
    } else if (const auto* any = action.if_contains("message")) {
        batch.stdoutBytes(m_output->frame(*any));
    } else if (const auto* frame = action.if_contains("frame"); frame && frame->is_object()) {
        batch.stdoutBytes(ProxyFraming::frameOf(frame->get_object()));
    } else if (action.contains("raw")) {
        // The raw forms skip `m_output->frame`, so a scenario can send broken JSON, partial lines
        // or arbitrary bytes. A line break has to be part of the text if one is wanted.
        batch.stdoutBytes(bytesOf(textOf(&action, "raw")));
    } else if (action.contains("rawHex")) {
        batch.stdoutBytes(QByteArray::fromHex(bytesOf(textOf(&action, "rawHex"))));
    } else if (action.contains("rawBase64")) {
        batch.stdoutBytes(QByteArray::fromBase64(bytesOf(textOf(&action, "rawBase64"))));
    } else if (action.contains("oversize")) {
        // A run of that many "x" without a line break, for testing a reader's limit on the length
        // of a line.
        batch.stdoutBytes(QByteArray(static_cast<qsizetype>(intOf(&action, "oversize")), 'x'));
    } else if (action.contains("stderr")) {
        batch.stderrBytes(bytesOf(textOf(&action, "stderr")));
    } else if (boolOf(&action, "closeStdout")) {
        batch.closeStdout();
    } else if (action.contains("exit")) {
        batch.exit(static_cast<int>(intOf(&action, "exit")));
    }
}

void AppServer::answer(const Incoming& message, const char* key, json::value value,
                       const json::object& action, Batch& batch) {
    // An id in the action replaces the message's own, which allows answers to a wrong or unknown
    // request. With neither there is nothing to answer, so a result for a notification writes
    // nothing.
    const auto* id = action.if_contains("id");
    if (!id && !message.id)
        return;
    batch.stdoutBytes(
        m_output->frame(json::object{{"id", id ? *id : *message.id}, {key, std::move(value)}}));
}

void AppServer::writeDefault(const Incoming& message, Batch& batch) {
    if (!message.id)
        return;
    json::value result;
    // "initialize" has its own result even when the scenario sets a "defaultResult", so a general
    // default does not break the handshake. A rule for "initialize" can still replace it. Other
    // methods get the default, or an empty object.
    if (message.method == "initialize") {
        result = initializeResult();
    } else if (const auto* fallback = m_scenario.if_contains("defaultResult")) {
        result = *fallback;
    } else {
        result = json::object{};
    }
    batch.stdoutBytes(m_output->frame(json::object{{"id", *message.id}, {"result", result}}));
}

json::value AppServer::initializeResult() const {
    // Reports the same home that the real programs would use in this environment: CODEX_HOME when
    // it is not empty, else .codex in the home folder.
    QString home = qEnvironmentVariable("CODEX_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.codex");
    return json::object{{"userAgent", "fake_codex/0.177.3"},
                        {"codexHome", home.toStdString()},
                        {"platformFamily", "unix"},
                        {"platformOs", "linux"}};
}

} // namespace fake_codex
