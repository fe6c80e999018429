// pelvaro-desktop-runner --relay URL [options]: see usageText below.
#include "testing/desktop/desktop_harness.h"

#include "platform/async/timing.h"
#include "platform/text.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr const char* usageText = R"(usage: pelvaro-desktop-runner --relay URL [options]

Runs the desktop side of Pelvaro without its window: a session service over the Codex CLI and the
relay host, with a fresh identity and an in-memory device registry, and prints the pairing code.
Runs until SIGINT or SIGTERM, which close every phone connection, the relay connection and Codex.

  --relay URL        ws://127.0.0.1:PORT (plain ws only to a loopback address, as an acceptance
                     run) or wss://HOST[:PORT]
  --data-dir DIR     the session service's data folder (default: a fresh temporary folder, which
                     also serves as the acceptance home of a plain relay)
  --workspace DIR    Codex's working folder (default: the current folder)
  --code-file FILE   also write the pairing code to FILE
  --key-text TEXT    the pairing code's key text (default: the phone app's)
  --hostname NAME    the host name reported to phones (default: this computer's)
  --retry-ms N       delay between relay reconnections (default 5000)

Codex is found on PATH, or at PELVARO_CODEX_EXECUTABLE. Not yet built, and stood in for by parts
that report nothing: the native activity source (no Codex sessions of other programs are shown)
and the legacy owner verifier (there are no legacy agents). Uploads, images, push and the other
extension requests are not served.
)";

int usage(const char* problem) {
    std::cerr << "pelvaro-desktop-runner: " << problem << "\n" << usageText;
    return 2;
}

struct Settings {
    QUrl relay;
    std::optional<QString> dataDir;
    QString workspace = QDir::currentPath();
    std::optional<QString> codeFile;
    marquell::PairingSettings pairing;
    std::string hostName = QHostInfo::localHostName().toStdString();
    std::chrono::milliseconds retry{5000};
};

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

QCoro::Task<void> startHost(std::shared_ptr<testing_desktop::DesktopHarness> desktop,
                            std::chrono::milliseconds retry) {
    // A relay that is not there yet is tried again, as the desktop's controller does.
    for (;;) {
        bool started = false;
        try {
            auto starting = desktop->start();
            co_await std::move(starting);
            started = true;
        } catch (const std::exception& error) {
            std::cerr << "relay not reached (" << error.what() << "); retrying\n";
        }
        if (started || desktop->host().closed())
            co_return;
        co_await platform::sleepFor(retry);
        if (desktop->host().closed() || desktop->host().online())
            co_return;
    }
}

QCoro::Task<int> run(Settings settings, std::shared_ptr<platform::Completion<void>> stopped) {
    std::optional<QTemporaryDir> temporary;
    QString dataDir;
    if (settings.dataDir) {
        dataDir = *settings.dataDir;
        QDir().mkpath(dataDir);
    } else {
        temporary.emplace();
        dataDir = temporary->path();
    }
    testing_desktop::DesktopHarnessOptions options;
    try {
        options.endpoints = testing_desktop::relayEndpoints(settings.relay, dataDir);
    } catch (const std::exception& error) {
        std::cerr << "pelvaro-desktop-runner: " << error.what() << '\n';
        co_return 2;
    }
    options.dataFolder = dataDir;
    options.hostName = settings.hostName;
    options.hostOptions.retryDelay = settings.retry;
    options.pairing = settings.pairing;
    options.codex = std::make_shared<tolvane::codex::ProcessCodexRpc>(settings.workspace);
    options.projectClients = [](QString folder) -> std::unique_ptr<tolvane::codex::CodexRpc> {
        return std::make_unique<tolvane::codex::ProcessCodexRpc>(folder);
    };

    std::shared_ptr<testing_desktop::DesktopHarness> desktop;
    try {
        auto creating = testing_desktop::DesktopHarness::create(std::move(options));
        desktop = co_await std::move(creating);
    } catch (const std::exception& error) {
        std::cerr << "pelvaro-desktop-runner: the session service did not start: " << error.what()
                  << '\n';
        co_return 1;
    }
    const std::string code = desktop->pairingCode();
    std::cout << code << std::endl;
    if (settings.codeFile) {
        QFile file(*settings.codeFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QByteArray::fromStdString(code + "\n"));
        else
            std::cerr << "pelvaro-desktop-runner: cannot write the code file\n";
    }
    if (!stopped->isDone()) {
        auto starting = platform::share<void>(startHost(desktop, settings.retry));
        auto wait = stopped->future();
        co_await wait;
        (void)starting;
    }
    int exitCode = 0;
    try {
        auto closing = desktop->close();
        co_await std::move(closing);
    } catch (const std::exception& error) {
        std::cerr << "pelvaro-desktop-runner: close failed: " << error.what() << '\n';
        exitCode = 1;
    }
    co_return exitCode;
}

} // namespace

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
        if (i + 1 >= arguments.size())
            return usage("unknown option or option without value");
        const QString value = arguments[++i];
        bool ok = true;
        if (argument == u"--relay"_s) {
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
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
        if (stopped->isDone())
            return;
        std::cerr << "stopping\n";
        stopped->complete();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    QTimer::singleShot(0, &app, [&] {
        [](Settings settings,
           std::shared_ptr<platform::Completion<void>> stopped) -> QCoro::Task<void> {
            const int code = co_await run(std::move(settings), stopped);
            QCoreApplication::exit(code);
        }(settings, stopped);
    });
    return app.exec();
}
