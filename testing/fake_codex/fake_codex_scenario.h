#pragma once

// Writing scenarios for the fake Codex CLI from tests, and reading what it recorded. The format
// is described in README.md beside this file.

#include <QByteArray>
#include <QString>

#include <boost/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::fake_codex {

namespace json = boost::json;

// The environment variable that names the scenario file.
inline constexpr const char* kScenarioVariable = "FAKE_CODEX_SCENARIO";

// The built fake's path.
QString executablePath();

// Places the fake in `folder` under `name` (a hard link, or a copy with its exec bits when the
// folder is on another file system), so a client that looks for `codex` finds it and its native
// header check passes. Gives the new path; throws std::runtime_error on failure.
QString installAs(const QString& folder, const QString& name = QStringLiteral("codex"));

// The variables that make a Codex client start the fake at `codexPath` with the scenario file at
// `scenarioPath`, and find no other Codex on its PATH (`emptyPath`, a folder holding none).
std::vector<std::pair<QString, QString>>
clientEnvironment(const QString& codexPath, const QString& scenarioPath, const QString& emptyPath);

// --- actions -------------------------------------------------------------------------------
json::object result(json::value value = json::object{});
json::object error(json::value error);
json::object resultParams();
json::object defaultAnswer();
json::object notification(std::string_view method,
                          std::optional<json::value> params = json::object{});
json::object serverRequest(json::value id, std::string_view method,
                           json::value params = json::object{});
json::object message(json::value anything);
json::object raw(std::string_view bytes);
json::object rawHex(std::string_view hex);
json::object rawBase64(std::string_view base64);
json::object oversize(std::size_t bytes);
json::object stderrText(std::string_view text);
json::object closeStdout();
json::object exitProcess(int code);
// The same action, `delay` after the previous action of its list.
json::object after(std::chrono::milliseconds delay, json::object action);
// An answer (result, error, ...) sent with another id than the request's.
json::object withId(json::value id, json::object action);

// A WebSocket frame written verbatim by the fake in proxy mode, as built from these fields;
// anything left at its default makes a well-formed final unmasked frame.
struct FrameSpec {
    int opcode = 1;
    bool fin = true;
    std::string payload = {};
    std::optional<std::string> payloadHex = {}; // instead of `payload`
    std::size_t payloadBytes = 0;               // instead of `payload`: this many 'x'
    bool masked = false;
    int lengthForm = 0; // 7, 16 or 64 bits; 0 picks the shortest
    std::optional<std::uint64_t> length =
        {};      // the length the header claims, when not the payload's
    int rsv = 0; // the reserved bits, 0 to 7
};
json::object frame(const FrameSpec& spec);

// --- rules ---------------------------------------------------------------------------------
// `method` is a text, a list of texts or "*".
json::object rule(json::value method, json::array actions);
json::object rule(json::value method, int occurrence, json::array actions);
// Matches only messages whose params hold every key of `params` with an equal value.
json::object ruleFor(json::value method, json::object params, json::array actions);
// Holds the actions of `count` matching messages, then runs them (reversed when asked) in one
// write.
json::object holdRule(json::value method, int count, bool reverse, json::array actions);

// A scenario under construction; every setter gives the scenario back for chaining.
class Scenario {
public:
    Scenario() = default;
    explicit Scenario(json::object value)
        : m_value(std::move(value)) {}

    Scenario& on(json::object rule);
    Scenario& record(const QString& path);
    Scenario& startsFile(const QString& path);
    Scenario& perStart(json::array overrides);
    Scenario& version(json::object version);
    Scenario& start(json::object start);
    Scenario& output(json::object output);
    Scenario& echo();
    // The proxy mode's `proxy` object (README.md).
    Scenario& proxy(json::object proxy);
    Scenario& set(std::string_view key, json::value value);

    const json::object& value() const { return m_value; }

    // Writes the scenario into `folder` under a fresh name and gives the file's path.
    QString write(const QString& folder) const;

private:
    json::object m_value;
};

// Points FAKE_CODEX_SCENARIO at `path` for this process and the children it starts; restores the
// previous value when destroyed.
class ScopedScenario {
public:
    explicit ScopedScenario(const QString& path);
    ~ScopedScenario();
    ScopedScenario(const ScopedScenario&) = delete;
    ScopedScenario& operator=(const ScopedScenario&) = delete;

private:
    std::optional<QByteArray> m_previous;
};

// The lines a `record` file holds, parsed; a line that is not JSON is kept as a JSON string.
std::vector<json::value> readRecord(const QString& path);

// The entries of a starts file: {"mode","start","pid","argv","cwd"}.
std::vector<json::object> readStarts(const QString& path);
int startCount(const QString& path, std::string_view mode = "app-server");

// The entries of a proxy's frames file: {"upgrade"} first, then one
// {"opcode","fin","masked","lengthForm","length"[,"payloadHex"]} per frame read.
std::vector<json::object> readFrames(const QString& path);

} // namespace testing_support::fake_codex
