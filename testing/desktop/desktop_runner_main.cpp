// pelvaro-desktop-runner --relay URL [options]: see usageText below.
#include "testing/desktop/desktop_harness.h"

#include "brismal/runtime/companion_controller.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/data_protection.h"
#include "platform/text.h"
#include "tolvane/host/relay_socket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Longer than a socket's close grace.
constexpr std::chrono::milliseconds lingerLimit{3000};

// Printed to standard output for --help, and to standard error behind the problem when the
// arguments are wrong.
constexpr const char* usageText = R"(usage: pelvaro-desktop-runner --relay URL [options]

Runs the desktop side of Pelvaro without its window: the desktop runtime (a session service over
the Codex CLI and the relay host) under its companion controller, with the data folder as its
acceptance home. The identity, the paired devices and the pairing code are kept in a secure store
in the data folder, so a lasting data folder shows the same code after a restart and the phones
paired before reconnect. Once the relay is reached the pairing code is printed on a line of its
own; whenever it changes (revoking a device renews it) the new code is printed the same way and
the code file is rewritten. The controller's status texts go to standard error as "status: TEXT"
whenever they change. A relay that cannot be reached is tried again. Runs until SIGINT or
SIGTERM, which close every phone connection, the relay connection and Codex.

  --relay URL        ws://127.0.0.1:PORT (plain ws only to a loopback address, as an acceptance
                     run) or wss://HOST[:PORT]
  --data-dir DIR     the data folder and acceptance home, made readable by its user alone when it
                     does not exist (default: a fresh temporary folder)
  --workspace DIR    Codex's working folder (default: the current folder)
  --code-file FILE   also write the pairing code to FILE (readable by its user alone)
  --key-text TEXT    the pairing code's key text (default: the phone app's)
  --hostname NAME    the host name reported to phones (default: this computer's)
  --retry-ms N       delay between relay reconnections and between start attempts (default 5000)
  --codex-start-ms N how long finding, probing and greeting Codex may take, for each Codex
                     client (default: the program's own limits)
  --push-api URL     the push API's origin, https://HOST[:PORT] (default: the maker's service)
  --push-ca FILE     also trust the CA certificates of this PEM file for the push API (a test
                     CA, such as the push API stand-in's); certificate and host-name checks stay
  --object-store URL the object store's image upload origin, https://HOST[:PORT]: upload grants
                     must name this host and port (default: the maker's object store)
  --object-store-ca FILE
                     also trust the CA certificates of this PEM file for image uploads (a test
                     CA, such as the object store stand-in's); the checks stay on
  --codex-home DIR   the Codex home whose running app-server (its control socket
                     app-server-control/app-server-control.sock) is read for the Codex sessions
                     of other programs (default: CODEX_HOME, else ~/.codex)
  --activity-socket PATH
                     the Codex clients' activity pipe (default: the platform's place)
  --stdin-commands   read commands from standard input, one a line, and report on standard
                     error: "revoke CLIENT_ID" revokes the device that client paired as (and its
                     push registrations), "refresh-pairing" renews the pairing code

Codex is found on PATH, or at PELVARO_CODEX_EXECUTABLE; the running app-server is reached through
the Codex app's own copy or the one at PELVARO_CODEX_EXECUTABLE only. Agents of the legacy daemon
are not imported (an acceptance home has none). The secure store lives in PELVARO_SECURE_STORE_DIR
(default: "secure-store" in the data folder); it and the push registrations in the data folder are
protected under the key folder PELVARO_PROTECTION_KEY_DIR (default: "keys" in the data folder).
Uploads, presence, push, workspace files, images and the speech vocabulary are served; web images
come only from public addresses on port 443, so on loopback images come from the workspaces.
)";

// The result is the process's exit code, so callers return it straight from `main`. 2 stands for
// bad arguments, as it does in `run`.
int usage(const char* problem) {
    std::cerr << "pelvaro-desktop-runner: " << problem << "\n" << usageText;
    return 2;
}

// What the command line chose, starting from the defaults. An empty optional means the option was
// not given, which `run` treats differently from any value: without `codexStart`, for instance,
// the runtime's own limits are left untouched.
struct Settings {
    QUrl relay;
    std::optional<QString> dataDir;
    QString workspace = QDir::currentPath();
    std::optional<QString> codeFile;
    marquell::PairingSettings pairing;
    std::string hostName = QHostInfo::localHostName().toStdString();
    std::chrono::milliseconds retry{5000};
    std::optional<std::chrono::milliseconds> codexStart;
    std::optional<QUrl> pushApi;
    std::optional<QString> pushCa;
    std::optional<QUrl> objectStore;
    std::optional<QString> objectStoreCa;
    testing_desktop::ActivitySettings activity{.codexHome = testing_desktop::defaultCodexHome()};
    bool stdinCommands = false;
};

// https://HOST[:PORT], without path, query or user.
bool isHttpsOrigin(const QUrl& origin) {
    return origin.isValid() && origin.scheme() == u"https" && !origin.host().isEmpty() &&
           origin.userInfo().isEmpty() && (origin.path().isEmpty() || origin.path() == u"/") &&
           !origin.hasQuery() && !origin.hasFragment();
}

// The push API at an https origin.
marquell::ServiceEndpoints pushEndpoints(const QUrl& origin) {
    if (!isHttpsOrigin(origin))
        throw std::invalid_argument("the push API must be given as https://HOST[:PORT]");
    marquell::ServiceSettings settings;
    settings.host = platform::toUtf8(origin.host());
    return marquell::ServiceEndpoints::secure(settings, origin.port(443));
}

// The object store's upload host and port, from an https origin.
void useObjectStore(const QUrl& origin, tolvane::extensions::images::ImageUploadOptions& upload) {
    if (!isHttpsOrigin(origin) || origin.port(443) <= 0)
        throw std::invalid_argument("the object store must be given as https://HOST[:PORT]");
    upload.host = origin.host();
    upload.port = static_cast<quint16>(origin.port(443));
}

// The system's trust and the certificates of `caFile`.
std::optional<QSslConfiguration> trustingFile(const QString& caFile) {
    // A missing file, an unreadable one and one without certificates all give an empty list. The
    // caller then gets nothing, and not a configuration that silently lacks the CA it asked for.
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(caFile);
    if (certificates.isEmpty())
        return std::nullopt;
    // Starts from a copy of the default configuration and adds to it, so the usual authorities
    // stay trusted and the process-wide default does not change.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    return configuration;
}

// The data folder holds the conversations: one the runner makes is its user's alone. A folder
// that already exists is the caller's choice and stays as it is.
bool makeDataFolder(const QString& path) {
    const QFileInfo info(path);
    // An existing path is accepted if it is a folder; a plain file of that name is a failure.
    if (info.exists())
        return info.isDir();
    // The parents are made with ordinary permissions and only the last folder is limited to its
    // owner. For /tmp/a/b with neither present, /tmp/a is made by `mkpath` and b by `mkdir` with
    // mode 0700.
    return QDir().mkpath(info.absolutePath()) &&
           QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Writes the whole of `bytes`, as a single `write` may take only a part: if 4 of 10 bytes go out,
// the view shrinks to the other 6 and the loop goes on. A signal that interrupts the call is no
// failure.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The pairing code is a secret. The file is made 0600 from its first byte (mkstemp) and then
// moved over the old one, so no one else can read it at any moment, nor a half-written code.
bool writeCodeFile(const QString& path, const std::string& code) {
    const QByteArray target = QFile::encodeName(path);
    // The temporary file sits beside its target because `rename` replaces a file in one step only
    // within one file system. `mkstemp` overwrites the six X in this buffer, so afterwards it
    // holds the real name used below.
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // The bytes are flushed to the disk before the rename, so the new name does not come to stand
    // for contents that were not yet stored.
    bool written = writeAll(fd, code + "\n") && ::fsync(fd) == 0;
    // `close` stands first in the condition so that it runs even after a failed write; the other
    // way round, `&&` would skip it and leak the descriptor. An error from `close` itself also
    // counts as a failed write.
    written = ::close(fd) == 0 && written;
    // Until this succeeds the old code file is untouched. After a failure the temporary file is
    // removed, so no stray copy of the code stays in the folder.
    if (written && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    ::unlink(temporary.constData());
    return false;
}

// Shows a pairing code where the runner shows it: the code file, then a line of standard
// output, so that whoever reads the line finds the file written.
void showPairingCode(const std::string& code, const std::optional<QString>& codeFile) {
    // A code file that cannot be written is reported but does not hold back the code on standard
    // output.
    if (codeFile && !writeCodeFile(*codeFile, code))
        std::cerr << "pelvaro-desktop-runner: cannot write the code file\n";
    // `std::endl` flushes, which matters when standard output is a pipe: a waiting reader would
    // otherwise not see the line until the buffer filled.
    std::cout << code << std::endl;
}

// Lines of a file descriptor (standard input), each handed over without its line break. Lines
// longer than 4096 bytes are dropped whole; reading ends at the end of the input.
class LineReader {
public:
    // The notifier is also the connection's context object, so the connection ends with the
    // reader. The callback holds `this`, hence the reader must stay at its address while it
    // exists.
    LineReader(int fd, std::function<void(std::string line)> onLine)
        : m_fd(fd)
        , m_onLine(std::move(onLine))
        , m_notifier(fd, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier,
                         [this] { readSome(); });
    }

private:
    static constexpr std::size_t maxLine = 4096;

    // Does a single read each time the descriptor is ready. Anything left unread makes the
    // notifier fire again, so the event loop is not held up by a long input and the read does not
    // block.
    void readSome() {
        char chunk[4096];
        const auto got = ::read(m_fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0) {
            // At its end a descriptor stays readable for good; without this the notifier would
            // fire endlessly and keep a processor busy. A last piece without a line break is not
            // handed over.
            m_notifier.setEnabled(false);
            return;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(got));
        // One chunk may finish several lines or none. With "revoke a\nrefr" the first line goes
        // out and "refr" waits in the buffer for the next read.
        for (auto end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n')) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            // A set flag means the text up to this line break is the tail of a line whose start
            // was thrown away. That tail is swallowed and the flag cleared, so the following line
            // is handed over as usual.
            if (!std::exchange(m_overlong, false))
                m_onLine(std::move(line));
        }
        // The check is on the unfinished rest, which would otherwise grow without bound while no
        // line break comes. Its bytes are dropped at once, and the flag remembers that the line is
        // still going on.
        if (m_buffer.size() > maxLine) {
            m_buffer.clear();
            m_overlong = true;
        }
    }

    int m_fd;
    std::function<void(std::string line)> m_onLine;
    QSocketNotifier m_notifier;
    std::string m_buffer;
    bool m_overlong = false;
};

// Carries out one line of input. Both parameters are taken by value: they then live in the
// coroutine's frame and outlast the caller's copies across each `co_await`. Standard exceptions
// are reported here and do not reach the caller.
QCoro::Task<void> runCommand(std::shared_ptr<brismal::CompanionController> controller,
                             std::string line) {
    // Extra blanks do not matter: "  revoke   abc " becomes the two words "revoke" and "abc". An
    // empty line gives no words and is passed over without a message.
    const QStringList words =
        QString::fromStdString(line).simplified().split(u' ', Qt::SkipEmptyParts);
    try {
        if (words.size() == 2 && words[0] == u"revoke"_s) {
            const std::string clientId = words[1].toStdString();
            bool revoked = false;
            // The registry may still be missing, since restoring runs while commands are already
            // being read. The command then answers that there is no paired device.
            const auto* registry = controller->runtime().registry();
            if (const auto deviceId =
                    registry ? registry->authorizationIdForClient(clientId) : std::nullopt) {
                // The command names a client, but revoking works on a device, so the id found in
                // the registry is passed on. `revoked` stays false both for an unknown client and
                // when the controller reports that nothing was revoked.
                auto revoking = controller->revokeDevice(*deviceId);
                revoked = co_await std::move(revoking);
            }
            std::cerr << (revoked ? "revoked " : "no paired device for ") << clientId << '\n';
        } else if (words.size() == 1 && words[0] == u"refresh-pairing"_s) {
            auto refreshing = controller->refreshPairing();
            co_await std::move(refreshing);
            std::cerr << "pairing renewed\n";
        } else if (!words.isEmpty()) {
            std::cerr << "unknown command: " << words[0].toStdString() << '\n';
        }
    } catch (const std::exception& error) {
        std::cerr << "command failed: " << error.what() << '\n';
    }
}

// Carries signals into the event loop: the handler writes to the second end and the notifier in
// `main` watches the first. Both ends must be open before a handler is installed.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where few functions may be called. `write` is one of them; printing,
// allocating or touching Qt objects here could deadlock, so all that waits for the notifier.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Where the runner keeps what must last with its data folder, unless told otherwise.
void defaultToDataFolder(const char* variable, const QString& dataDir, const QString& name) {
    // A variable that is set but empty counts as not set. A value given by the caller wins over
    // the data folder.
    if (qEnvironmentVariableIsEmpty(variable))
        qputenv(variable, QFile::encodeName(QDir(dataDir).filePath(name)));
}

// Follows the controller: its status texts on standard error, each new pairing code shown.
void followController(brismal::CompanionController& controller,
                      const std::optional<QString>& codeFile) {
    // What was last shown: the code, then the status text. It is on the heap so that copies of the
    // listener share one state. It starts with no code and an empty text, so the first real code
    // is printed and an empty first status is not.
    auto shown = std::make_shared<std::pair<std::optional<std::string>, std::string>>();
    controller.addListener([&controller, codeFile, shown] {
        if (controller.statusMessage() != shown->second) {
            shown->second = controller.statusMessage();
            std::cerr << "status: " << shown->second << std::endl;
        }
        const auto& code = controller.pairingCode();
        // The listener is also called when just the status changed, so a code is compared with the
        // last one shown. While there is no code the remembered one stays, and the same code
        // coming back is not printed twice.
        if (code && code != shown->first) {
            shown->first = code;
            showPairingCode(*code, codeFile);
        }
    });
}

// Sets up the environment and the options, runs the controller until `stopped` completes, then
// takes everything down in order. The result is the exit code: 2 for settings that cannot be used,
// 1 when the data folder cannot be made or closing fails, 0 otherwise.
QCoro::Task<int> run(Settings settings, std::shared_ptr<platform::Completion<void>> stopped) {
    // Declared before the controller and so destroyed after it: the temporary folder is removed
    // only once `run` has let go of the controller.
    std::optional<QTemporaryDir> temporary;
    QString dataDir;
    if (settings.dataDir) {
        dataDir = *settings.dataDir;
        if (!makeDataFolder(dataDir)) {
            std::cerr << "pelvaro-desktop-runner: cannot make the data folder\n";
            co_return 1;
        }
    } else {
        // Made 0700, like every temporary folder.
        temporary.emplace();
        dataDir = temporary->path();
    }
    // The environment must be complete before the controller is created, since the home, the
    // secure store and the keys are found through it. The home is set in any case; the two folders
    // below give way to values already set.
    qputenv(marquell::ServiceEndpoints::acceptanceHomeVariable.data(), QFile::encodeName(dataDir));
    defaultToDataFolder(brismal::secureStoreFolderVariable, dataDir, u"secure-store"_s);
    defaultToDataFolder(platform::protectionKeyFolderVariable, dataDir, u"keys"_s);

    brismal::CompanionControllerOptions options;
    options.retryDelay = settings.retry;
    brismal::DesktopRuntimeOptions& runtime = options.runtime;
    // A bad relay address surfaces here as an exception and not while the arguments are parsed,
    // because the relay's endpoints depend on the data folder as well.
    try {
        runtime.endpoints = testing_desktop::relayEndpoints(settings.relay, dataDir);
    } catch (const std::exception& error) {
        std::cerr << "pelvaro-desktop-runner: " << error.what() << '\n';
        co_return 2;
    }
    try {
        if (settings.pushApi)
            runtime.extensions.push.transportOptions.endpoints = pushEndpoints(*settings.pushApi);
        if (settings.objectStore)
            useObjectStore(*settings.objectStore, runtime.extensions.images.upload);
    } catch (const std::exception& error) {
        std::cerr << "pelvaro-desktop-runner: " << error.what() << '\n';
        co_return 2;
    }
    if (settings.pushCa) {
        runtime.extensions.push.transportOptions.tls = trustingFile(*settings.pushCa);
        // Stops the run instead of going on with the default trust, where the failure would show
        // up later as a refused connection that is hard to trace back to this file.
        if (!runtime.extensions.push.transportOptions.tls) {
            std::cerr << "pelvaro-desktop-runner: no certificate in the push CA file\n";
            co_return 2;
        }
    }
    if (settings.objectStoreCa) {
        runtime.extensions.images.upload.tls = trustingFile(*settings.objectStoreCa);
        if (!runtime.extensions.images.upload.tls) {
            std::cerr << "pelvaro-desktop-runner: no certificate in the object store CA file\n";
            co_return 2;
        }
    }
    runtime.hostName = settings.hostName;
    // The same delay serves twice: above for the controller's start attempts, here for the host's
    // reconnections to the relay.
    runtime.host.retryDelay = settings.retry;
    runtime.pairing = settings.pairing;
    runtime.codexWorkingFolder = settings.workspace;
    runtime.codexHome = settings.activity.codexHome;
    runtime.activityPipePath = settings.activity.pipePath;
    // One figure replaces five separate limits in each of the two clients. Each limit gets the
    // full value; it is not shared out among them.
    if (settings.codexStart) {
        for (tolvane::codex::ProcessCodexRpcOptions* codex :
             {&runtime.codex, &runtime.sharedCodex}) {
            codex->walkBudget = *settings.codexStart;
            codex->probeLimit = *settings.codexStart;
            codex->bundledProbeLimit = *settings.codexStart;
            codex->handshakeLimit = *settings.codexStart;
            codex->bundledHandshakeLimit = *settings.codexStart;
        }
    }

    auto controller = brismal::CompanionController::create(std::move(options));
    // The listener goes in before `restore` is called, so the first status and the first pairing
    // code are not missed.
    followController(*controller, settings.codeFile);
    // Runs the commands in turn. It is declared outside the block below because the reader's
    // callback refers to it, so it has to outlive the reader.
    platform::SerialChain commands;
    // A signal may arrive before this point is reached. Then nothing is restored and the code goes
    // straight on to the shutdown.
    if (!stopped->isDone()) {
        // Lives only in this block: when the wait ends the reader goes too, so no new command can
        // join the chain while it is being drained.
        std::optional<LineReader> input;
        if (settings.stdinCommands)
            input.emplace(STDIN_FILENO, [&commands, controller](std::string line) {
                (void)platform::share(commands.run(
                    [controller, line = std::move(line)] { return runCommand(controller, line); }));
            });
        // Restoring is held but not awaited, so a stop request ends the wait below even while
        // restoring is still under way.
        auto restoring = platform::share<void>(controller->restore());
        auto wait = stopped->future();
        co_await wait;
        (void)restoring;
    }
    // Commands already under way finish before the runtime goes.
    auto pending = commands.idle();
    // Has to come before the shutdown, since a running command uses the controller and its
    // runtime.
    co_await pending;
    int exitCode = 0;
    try {
        auto stopping = controller->shutdown();
        co_await stopping;
    } catch (const std::exception& error) {
        // A failed close changes the exit code but does not skip the wait below, so the sockets
        // still get their time.
        std::cerr << "pelvaro-desktop-runner: close failed: " << error.what() << '\n';
        exitCode = 1;
    }
    // The phones' and the relay's sockets finish their closing handshakes, each within its grace.
    platform::Stopwatch waited;
    // Sockets make progress only while the event loop turns, hence short awaited pauses and not a
    // blocking wait. The loop ends as soon as no socket lingers, and after three seconds at the
    // latest, so a silent peer cannot keep the process alive.
    while (tolvane::host::RelaySocket::lingering() > 0 && waited.elapsed() < lingerLimit) {
        auto pause = platform::sleepFor(std::chrono::milliseconds(10));
        co_await std::move(pause);
    }
    co_return exitCode;
}

} // namespace

// Parses the arguments, turns SIGINT and SIGTERM into the completion of `stopped`, and starts
// `run` from the event loop. The exit code is the one `run` returns, or is returned earlier from
// here when the arguments are wrong or the socket pair cannot be made.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings settings;
    const QStringList arguments = app.arguments().mid(1);
    bool haveRelay = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"--help"_s || argument == u"-h"_s) {
            std::cout << usageText;
            return 0;
        }
        // Options without a value are dealt with before the check for a value, so this one may
        // also stand last on the command line.
        if (argument == u"--stdin-commands"_s) {
            settings.stdinCommands = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            return usage("unknown option or option without value");
        // Advancing `i` here consumes the value, so it is not taken for an option in the next
        // round. A value may therefore begin with dashes.
        const QString value = arguments[++i];
        bool ok = true;
        if (argument == u"--relay"_s) {
            // Strict mode leaves a malformed address as an invalid URL instead of repairing it. It
            // is not refused here but later in `run`, with a message that shows the expected form.
            settings.relay = QUrl(value, QUrl::StrictMode);
            haveRelay = true;
        } else if (argument == u"--data-dir"_s) {
            settings.dataDir = QDir(value).absolutePath();
        } else if (argument == u"--workspace"_s) {
            settings.workspace = QDir(value).absolutePath();
        } else if (argument == u"--code-file"_s) {
            settings.codeFile = value;
        } else if (argument == u"--key-text"_s) {
            settings.pairing.keyText = value.toStdString();
        } else if (argument == u"--hostname"_s) {
            settings.hostName = value.toStdString();
        } else if (argument == u"--push-api"_s) {
            settings.pushApi = QUrl(value, QUrl::StrictMode);
        } else if (argument == u"--push-ca"_s) {
            settings.pushCa = QDir(value).absolutePath();
        } else if (argument == u"--object-store"_s) {
            settings.objectStore = QUrl(value, QUrl::StrictMode);
        } else if (argument == u"--object-store-ca"_s) {
            settings.objectStoreCa = QDir(value).absolutePath();
        } else if (argument == u"--codex-home"_s) {
            settings.activity.codexHome = QDir(value).absolutePath();
        } else if (argument == u"--activity-socket"_s) {
            settings.activity.pipePath = QDir(value).absolutePath().toStdString();
        } else if (argument == u"--codex-start-ms"_s) {
            // `toInt` gives 0 and clears `ok` for text such as "5s". Zero and negative numbers
            // parse well, so the next line refuses them separately.
            settings.codexStart = std::chrono::milliseconds(value.toInt(&ok));
            ok = ok && settings.codexStart->count() > 0;
        } else if (argument == u"--retry-ms"_s) {
            settings.retry = std::chrono::milliseconds(value.toInt(&ok));
            ok = ok && settings.retry.count() > 0;
        } else {
            ok = false;
        }
        if (!ok)
            return usage("unknown option or bad value");
    }
    if (!haveRelay)
        return usage("--relay is required");

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    auto stopped = std::make_shared<platform::Completion<void>>();
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // One byte is read for each call. A second signal finds `stopped` already complete and
    // returns, since the completion is meant to happen once; further signals do not hurry the
    // shutdown.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
        if (stopped->isDone())
            return;
        std::cerr << "stopping\n";
        stopped->complete();
    });
    // Installed only after the socket pair and the notifier exist, so the handler has a valid
    // descriptor to write to.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Started from within the event loop because `QCoreApplication::exit` has no effect before
    // `exec` runs, and `run` can finish at once, for example on a bad address.
    QTimer::singleShot(0, &app, [&] {
        // The inner lambda captures nothing and takes its data as parameters. Parameters are kept
        // in the coroutine's frame, whereas captures would belong to the temporary lambda, which
        // is gone after the first suspension.
        [](Settings settings,
           std::shared_ptr<platform::Completion<void>> stopped) -> QCoro::Task<void> {
            const int code = co_await run(std::move(settings), stopped);
            QCoreApplication::exit(code);
        }(settings, stopped);
    });
    return app.exec();
}
