/*
 * Builds JSON scenarios for the fake and reads back what it recorded. Small builders return action
 * objects, which the rule builders gather into arrays, and Scenario appends those rules to one
 * JSON object beside its other keys. A test then writes that object to a file and passes the path
 * to the process under test, through clientEnvironment or ScopedScenario. The readers at the end
 * go the other way, turning the recorded lines into values and filtering them. Builders take their
 * arguments by value and move them, so a wrapper such as after works on its own copy.
 */
#include "testing/fake_codex/fake_codex_scenario.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <atomic>
#include <stdexcept>

#include <unistd.h>

namespace testing_support::fake_codex {

namespace {

json::object withValue(std::string_view key, json::value value) {
    json::object action;
    action[key] = std::move(value);
    return action;
}

// A file that can't be opened reads as empty, so callers see a record that doesn't exist yet as
// one with no entries.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

QString executablePath() {
    return QStringLiteral(PELVARO_FAKE_CODEX_PATH);
}

QString installAs(const QString& folder, const QString& name) {
    const QString target = QDir(folder).filePath(name);
    // The old file must go first, since both link and QFile::copy refuse to replace an existing
    // target.
    QFile::remove(target);
    if (::link(QFile::encodeName(executablePath()).constData(),
               QFile::encodeName(target).constData()) == 0)
        return target;
    if (!QFile::copy(executablePath(), target))
        throw std::runtime_error("cannot place the fake Codex at " + target.toStdString());
    // Reached only for a copy. A hard link shares its inode with the built fake, so it already has
    // that file's permissions, and changing them there would change the original too.
    QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner | QFile::ExeGroup |
                                      QFile::ExeOther | QFile::ReadOwner);
    return target;
}

std::vector<std::pair<QString, QString>>
clientEnvironment(const QString& codexPath, const QString& scenarioPath, const QString& emptyPath) {
    // The PATH entry stands for the whole variable, not an addition to it, so a client given this
    // environment searches emptyPath alone.
    return {{QStringLiteral("PELVARO_CODEX_EXECUTABLE"), codexPath},
            {QStringLiteral("PATH"), emptyPath},
            {QString::fromUtf8(kScenarioVariable), scenarioPath}};
}

json::object result(json::value value) {
    return withValue("result", std::move(value));
}
json::object error(json::value error) {
    return withValue("error", std::move(error));
}
json::object resultParams() {
    return withValue("resultParams", true);
}
json::object defaultAnswer() {
    return withValue("default", true);
}

json::object notification(std::string_view method, std::optional<json::value> params) {
    json::object action{{"notify", method}};
    // An absent optional leaves the key out altogether, while the declared default sends an empty
    // object. Pass std::nullopt to test a notification that has no params.
    if (params)
        action["params"] = std::move(*params);
    return action;
}

json::object serverRequest(json::value id, std::string_view method, json::value params) {
    return json::object{{"request", method}, {"id", std::move(id)}, {"params", std::move(params)}};
}

json::object message(json::value anything) {
    return withValue("message", std::move(anything));
}
json::object raw(std::string_view bytes) {
    return withValue("raw", json::string(bytes));
}
json::object rawHex(std::string_view hex) {
    return withValue("rawHex", json::string(hex));
}
json::object rawBase64(std::string_view base64) {
    return withValue("rawBase64", json::string(base64));
}
json::object oversize(std::size_t bytes) {
    return withValue("oversize", static_cast<std::uint64_t>(bytes));
}
json::object stderrText(std::string_view text) {
    return withValue("stderr", json::string(text));
}
json::object closeStdout() {
    return withValue("closeStdout", true);
}
json::object exitProcess(int code) {
    return withValue("exit", code);
}

json::object after(std::chrono::milliseconds delay, json::object action) {
    // Assigns the key, so nested calls don't add up: after(10ms, after(5ms, a)) waits 10, not 15.
    action["delayMs"] = static_cast<std::int64_t>(delay.count());
    return action;
}

json::object withId(json::value id, json::object action) {
    // The id sits beside the action's own key at the top level, and replaces one already there,
    // such as the id set by serverRequest.
    action["id"] = std::move(id);
    return action;
}

json::object frame(const FrameSpec& spec) {
    json::object made{{"opcode", spec.opcode}, {"fin", spec.fin}};
    // Exactly one payload key is written, with payloadHex taking precedence over payloadBytes and
    // that over payload. An engaged but empty payloadHex still wins.
    if (spec.payloadHex)
        made["payloadHex"] = *spec.payloadHex;
    else if (spec.payloadBytes > 0)
        made["payloadBytes"] = static_cast<std::uint64_t>(spec.payloadBytes);
    else
        made["payload"] = spec.payload;
    if (spec.masked)
        made["masked"] = true;
    if (spec.lengthForm != 0)
        made["lengthForm"] = spec.lengthForm;
    // Tests the optional, not its number, so a header claiming length 0 can be expressed.
    if (spec.length)
        made["length"] = *spec.length;
    if (spec.rsv != 0)
        made["rsv"] = spec.rsv;
    return withValue("frame", std::move(made));
}

json::object rule(json::value method, json::array actions) {
    return json::object{{"method", std::move(method)}, {"actions", std::move(actions)}};
}

json::object rule(json::value method, int occurrence, json::array actions) {
    // Delegates to the two-argument overload, then adds its one extra key; ruleFor and holdRule
    // extend the same base object.
    json::object made = rule(std::move(method), std::move(actions));
    made["occurrence"] = occurrence;
    return made;
}

json::object ruleFor(json::value method, json::object params, json::array actions) {
    json::object made = rule(std::move(method), std::move(actions));
    made["params"] = std::move(params);
    return made;
}

json::object holdRule(json::value method, int count, bool reverse, json::array actions) {
    json::object made = rule(std::move(method), std::move(actions));
    made["hold"] = count;
    made["release"] = reverse ? "reverse" : "forward";
    return made;
}

// Unlike the other setters, this one accumulates: rules stay in call order. The lookup inserts a
// null when the key is missing, and the check turns that, or any other non-array value, into an
// empty array before appending.
Scenario& Scenario::on(json::object rule) {
    auto& rules = m_value["rules"];
    if (!rules.is_array())
        rules = json::array{};
    rules.get_array().emplace_back(std::move(rule));
    return *this;
}

Scenario& Scenario::record(const QString& path) {
    return set("record", json::string(path.toStdString()));
}
Scenario& Scenario::startsFile(const QString& path) {
    return set("startsFile", json::string(path.toStdString()));
}
Scenario& Scenario::perStart(json::array overrides) {
    return set("perStart", std::move(overrides));
}
Scenario& Scenario::version(json::object version) {
    return set("version", std::move(version));
}
Scenario& Scenario::start(json::object start) {
    return set("start", std::move(start));
}
Scenario& Scenario::output(json::object output) {
    return set("output", std::move(output));
}
Scenario& Scenario::echo() {
    return set("echo", true);
}

Scenario& Scenario::proxy(json::object proxy) {
    return set("proxy", std::move(proxy));
}

// A second call with the same key replaces the first value. Setting "rules" here therefore
// discards everything added by on before it.
Scenario& Scenario::set(std::string_view key, json::value value) {
    m_value[key] = std::move(value);
    return *this;
}

QString Scenario::write(const QString& folder) const {
    // Shared by all scenarios in the process, and atomic so that two threads can't get the same
    // number. The first file is scenario-1.json. Numbers restart in another process, so concurrent
    // test processes need separate folders.
    static std::atomic<int> counter{0};
    const QString path = QDir(folder).filePath(QStringLiteral("scenario-%1.json").arg(++counter));
    // QSaveFile writes to a temporary file and renames it on commit, so a reader doesn't meet a
    // half-written scenario. Without the commit nothing appears at the path.
    QSaveFile file(path);
    const std::string text = json::serialize(m_value);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit())
        throw std::runtime_error("cannot write the scenario " + path.toStdString());
    return path;
}

ScopedScenario::ScopedScenario(const QString& path) {
    // The optional separates a variable that was unset from one set to an empty value, so the
    // destructor can restore either state. Nested scopes must end in reverse order, or an outer
    // value is put back too early.
    if (qEnvironmentVariableIsSet(kScenarioVariable))
        m_previous = qgetenv(kScenarioVariable);
    qputenv(kScenarioVariable, QFile::encodeName(path));
}

ScopedScenario::~ScopedScenario() {
    if (m_previous)
        qputenv(kScenarioVariable, *m_previous);
    else
        qunsetenv(kScenarioVariable);
}

std::vector<json::value> readRecord(const QString& path) {
    std::vector<json::value> lines;
    for (const QByteArray& line : readAll(path).split('\n')) {
        // Splitting text that ends in a newline yields a last empty piece, and an empty file
        // yields one as well; neither is an entry.
        if (line.isEmpty())
            continue;
        // Passing an error code keeps parse from throwing, so one malformed line doesn't lose the
        // rest of the record.
        json::error_code error;
        json::value value = json::parse(
            json::string_view(line.constData(), static_cast<std::size_t>(line.size())), error);
        if (error)
            value = json::string(line.constData(), static_cast<std::size_t>(line.size()));
        lines.push_back(std::move(value));
    }
    return lines;
}

std::vector<json::object> readStarts(const QString& path) {
    std::vector<json::object> starts;
    for (const auto& line : readRecord(path)) {
        // Lines kept as plain strings because they didn't parse are dropped here, as are other
        // non-object values, so the result can be shorter than readRecord's.
        if (line.is_object())
            starts.push_back(line.get_object());
    }
    return starts;
}

std::vector<json::object> readFrames(const QString& path) {
    return readStarts(path);
}

int startCount(const QString& path, std::string_view mode) {
    int count = 0;
    for (const auto& entry : readStarts(path)) {
        // Entries without a text "mode" are skipped rather than treated as an error, and a missing
        // file counts as 0.
        const auto* value = entry.if_contains("mode");
        if (value && value->is_string() && value->get_string() == mode)
            ++count;
    }
    return count;
}

} // namespace testing_support::fake_codex
