// The Codex CLI stand-in; README.md beside this file describes the scenario format.
#include "testing/fake_codex/fake_codex_app_server.h"
#include "testing/fake_codex/fake_codex_output.h"
#include "testing/fake_codex/fake_codex_values.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace json = boost::json;
using namespace fake_codex;

namespace {

constexpr const char* kVersion = "codex-cli 0.177.3";

// Ends the process through `_exit`, so no destructor or exit handler runs. Code 97 marks trouble
// with the scenario or starts file, code 2 an unsupported command line.
[[noreturn]] void fail(int code, const std::string& text) {
    const std::string line = "fake_codex: " + text + "\n";
    writeAll(2, line.data(), static_cast<qsizetype>(line.size()));
    ::_exit(code);
}

// An unset or empty variable gives an empty object, so the start goes on with default behaviour; a
// file that can't be opened or doesn't hold a JSON object ends the process instead.
json::object loadScenario() {
    const QByteArray path = qgetenv("FAKE_CODEX_SCENARIO");
    if (path.isEmpty())
        return {};
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        fail(97, "cannot read the scenario " + path.toStdString());
    const QByteArray text = file.readAll();
    json::error_code error;
    json::value value = json::parse(
        json::string_view(text.constData(), static_cast<std::size_t>(text.size())), error);
    if (error || !value.is_object())
        fail(97, "the scenario " + path.toStdString() + " is not a JSON object");
    return std::move(value.get_object());
}

// Appends this start to the starts file and gives its number among the starts of `mode`. The
// lock keeps the count right when a test starts several fakes at once.
int recordStart(const std::string& path, const std::string& mode, int argc, char** argv) {
    // The lock taken below spans both the reading and the append: released between them, two
    // starts could count the same lines and take the same number. `O_APPEND` puts the new line at
    // the end wherever reading left the offset.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(97, "cannot open the starts file " + path);
    ::flock(fd, LOCK_EX);
    std::string existing;
    char chunk[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        existing.append(chunk, static_cast<std::size_t>(got));
    int number = 1;
    std::size_t lineStart = 0;
    // Counts the earlier lines with the same mode, starting from 1: after two "app-server" lines
    // and one "version" line, the next "app-server" start is number 3. Lines that don't parse or
    // aren't objects are passed over, and a last line without a newline still counts.
    while (lineStart < existing.size()) {
        std::size_t end = existing.find('\n', lineStart);
        if (end == std::string::npos)
            end = existing.size();
        json::error_code error;
        auto entry =
            json::parse(json::string_view(existing).substr(lineStart, end - lineStart), error);
        if (!error && entry.is_object() && textOf(&entry.get_object(), "mode") == mode)
            ++number;
        lineStart = end + 1;
    }
    json::array args;
    for (int index = 0; index < argc; ++index)
        args.emplace_back(argv[index]);
    const std::string line =
        json::serialize(json::object{{"mode", mode},
                                     {"start", number},
                                     {"pid", static_cast<std::int64_t>(::getpid())},
                                     {"argv", std::move(args)},
                                     {"cwd", QDir::currentPath().toStdString()}}) +
        "\n";
    writeAll(fd, line.data(), static_cast<qsizetype>(line.size()));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return number;
}

// Lays the `perStart` entry for this start over the scenario: start 2 takes element 1. Without a
// `startsFile` nothing is counted, so `perStart` has no effect; starts beyond the end of the array
// get the plain scenario. An override replaces a whole top-level value and isn't merged into it.
json::object scenarioForStart(json::object scenario, const std::string& mode, int argc,
                              char** argv) {
    const std::string startsFile = textOf(&scenario, "startsFile");
    if (startsFile.empty())
        return scenario;
    const int number = recordStart(startsFile, mode, argc, argv);
    const auto* perStart = scenario.if_contains("perStart");
    if (!perStart || !perStart->is_array() ||
        number > static_cast<int>(perStart->get_array().size()))
        return scenario;
    // This has to be a copy: assigning keys below can move the scenario's storage or replace
    // `perStart` itself, which would leave a reference into it dangling.
    const json::value overrides = perStart->get_array()[static_cast<std::size_t>(number - 1)];
    if (const auto* object = overrides.if_object()) {
        for (const auto& [key, value] : *object)
            scenario[key] = value;
    }
    return scenario;
}

[[noreturn]] void hangForever() {
    for (;;)
        ::pause();
}

// Plays the version command in a fixed order: delay, standard error, standard output, then hang or
// exit. The writes bypass stdio buffers, so leaving through `_exit` loses no output.
[[noreturn]] void runVersion(const json::object& scenario) {
    const auto* version = objectOf(&scenario, "version");
    if (const auto delay = intOf(version, "delayMs"); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string err = textOf(version, "stderr");
    writeAll(2, err.data(), static_cast<qsizetype>(err.size()));
    // A flood takes the place of the version text. The last write is cut to what is left: 2500
    // bytes go out as 1024, 1024 and 452, the last without a newline.
    if (const auto flood = intOf(version, "floodBytes"); flood > 0) {
        std::string line(1023, 'x');
        line += '\n';
        for (std::int64_t left = flood; left > 0; left -= static_cast<std::int64_t>(line.size()))
            writeAll(1, line.data(),
                     static_cast<qsizetype>(
                         std::min<std::int64_t>(static_cast<std::int64_t>(line.size()), left)));
    } else {
        const std::string text = textOf(version, "text", kVersion) + "\n";
        writeAll(1, text.data(), static_cast<qsizetype>(text.size()));
    }
    if (boolOf(version, "hang"))
        hangForever();
    ::_exit(static_cast<int>(intOf(version, "exitCode", 0)));
}

} // namespace

int main(int argc, char** argv) {
    // With the signal ignored, writing to a closed pipe fails with `EPIPE`, which `writeAll` turns
    // into exit code 0; otherwise the signal would kill the process first.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string first = argc > 1 ? argv[1] : "";
    const std::string second = argc > 2 ? argv[2] : "";

    if (first == "--version")
        runVersion(scenarioForStart(loadScenario(), "version", argc, argv));

    // Both spellings share the mode "app-server", so they are counted together in the starts file.
    if (first == "app-server" && (second.empty() || second == "--stdio")) {
        // The start is recorded before `QCoreApplication` exists, because its constructor may take
        // arguments it recognises out of `argc` and `argv`. The server comes after it, since its
        // notifier and timers need the application's event loop.
        json::object scenario = scenarioForStart(loadScenario(), "app-server", argc, argv);
        QCoreApplication app(argc, argv);
        AppServer server(std::move(scenario));
        server.start();
        return QCoreApplication::exec();
    }

    if (first == "app-server" && second == "proxy") {
        json::object scenario = scenarioForStart(loadScenario(), "proxy", argc, argv);
        QCoreApplication app(argc, argv);
        AppServer server(std::move(scenario), true);
        server.start();
        return QCoreApplication::exec();
    }

    fail(2, "unsupported command line");
}
