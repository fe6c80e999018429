/*
 * Starts the install helper as a child process and watches the small files it writes into the
 * install folder until it reports that it is ready. Control runs from prepareDesktopInstaller
 * through startHelper to followHelper, and one stopwatch, started before the launch, makes both
 * stages share a single budget. A failure in either stage is turned into a
 * DesktopInstallerException, and "cancelled" is written before it is thrown on. Only the
 * successful path releases the helper; on the others, dropping its last owner ends it.
 */
#include "brismal/updates/update_installer.h"

#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "platform/process.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <memory>
#include <optional>

namespace brismal {
namespace {

// The match is exact, so a word caught half written, such as "extr", is no phase, and a later look
// can still find "extracting".
std::optional<DesktopInstallerPhase> phaseNamed(const QByteArray& text) {
    if (text == "verifying")
        return DesktopInstallerPhase::verifying;
    if (text == "extracting")
        return DesktopInstallerPhase::extracting;
    if (text == "waiting")
        return DesktopInstallerPhase::waiting;
    return std::nullopt;
}

// A missing or unreadable file is no phase yet: the helper may be halfway through writing it.
std::optional<DesktopInstallerPhase> readPhase(const QDir& folder) {
    QFile file(folder.filePath(QStringLiteral("phase")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The cap of 64 bytes is well above the longest known word, and trimming lets a line end after
    // the word pass.
    return phaseNamed(file.read(64).trimmed());
}

bool present(const QDir& folder, const char* name) {
    return QFile::exists(folder.filePath(QString::fromLatin1(name)));
}

// A file that cannot be opened is passed over without an error, so the caller still sees the
// failure that led here.
void writeCancelled(const QDir& folder) {
    QFile file(folder.filePath(QStringLiteral("cancelled")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("cancelled");
}

// A helper that reported a failure or ended can finish nothing.
void checkHelperRuns(const QDir& folder, const platform::Future<int>& exited) {
    // The file is looked at before the exit: a helper that writes "failed" and then ends is
    // reported as helperFailed, not as helperExited.
    if (present(folder, "failed"))
        throw DesktopInstallerException(DesktopInstallerFailure::helperFailed);
    if (exited.isDone())
        throw DesktopInstallerException(DesktopInstallerFailure::helperExited);
}

// Turns the exit code's future into one without a value, the kind the sleep in followHelper takes.
// The callback holds its own copy of the completion, because the local one is gone by the time the
// helper ends.
platform::Future<void> endOf(const platform::Future<int>& exited) {
    platform::Completion<void> ended;
    exited.whenDone([ended]() mutable { ended.complete(); });
    return ended.future();
}

// Follows the helper's status files until it is ready; throws DesktopInstallerException.
QCoro::Task<void> followHelper(platform::ChildProcess& helper, QDir folder,
                               std::function<void(DesktopInstallerPhase)> onPhase,
                               platform::Stopwatch clock, DesktopInstallerOptions options) {
    const platform::Future<int> exited = helper.exitCode();
    const platform::Future<void> ended = endOf(exited);
    // The last phase passed on. A phase file that stays the same over many looks is reported once.
    std::optional<DesktopInstallerPhase> reported;
    while (true) {
        checkHelperRuns(folder, exited);
        if (const auto phase = readPhase(folder); phase && phase != reported) {
            reported = phase;
            if (onPhase)
                onPhase(*phase);
        }
        if (present(folder, "ready"))
            break;
        // The wait is cut to what is left of the budget: with 60 s allowed, 59.95 s gone and a 100
        // ms interval, it sleeps 50 ms and then looks one last time. The helper's end is handed to
        // the sleep too, so that an exit need not wait out the interval.
        const platform::Milliseconds left = options.budget - clock.elapsed();
        if (left <= platform::Milliseconds::zero())
            throw DesktopInstallerException(DesktopInstallerFailure::timeout);
        auto wait = platform::sleepFor(std::min(options.pollInterval, left), ended);
        co_await std::move(wait);
    }
    // The helper must still be there to finish the job once this program has gone.
    checkHelperRuns(folder, exited);
}

// Shared, so that a start that comes after the time-out still has an owner that ends it.
QCoro::Task<std::shared_ptr<platform::ChildProcess>>
startHelper(QStringList arguments, QString executable, QString folder) {
    platform::ProcessSpec spec{
        .program = std::move(executable),
        .arguments = std::move(arguments),
        .workingDirectory = std::move(folder),
    };
    // Its output is read and dropped: a helper that fills a pipe must not stall on it.
    auto starting = platform::ChildProcess::start(std::move(spec), platform::ProcessHandlers{});
    std::shared_ptr<platform::ChildProcess> helper = co_await std::move(starting);
    // Nothing is sent to the helper's input. Closing it means that a read there meets the end of
    // input instead of waiting for data.
    auto closing = helper->closeInput(std::chrono::seconds(1));
    co_await std::move(closing);
    co_return helper;
}

bool holdsWildcardBrackets(const QString& path) {
    return path.contains(QLatin1Char('[')) || path.contains(QLatin1Char(']'));
}

} // namespace

// For a folder such as C:\Data [old] the short form might be C:\DATA_O~1, which gives
// C:\DATA_O~1\install.ps1. Only the folder is shortened and the script's name is then added, so
// the script need not exist yet.
QString
powerShellFileArgument(const QString& folder, const QString& script,
                       const std::function<std::optional<QString>(const QString&)>& shortForm) {
    const QString native = QDir::toNativeSeparators(QDir(folder).filePath(script));
    if (!holdsWildcardBrackets(native))
        return native;
    const std::optional<QString> shortFolder = shortForm(QDir::toNativeSeparators(folder));
    // A lookup can succeed and still return a name with brackets in it. That is no better than the
    // long path, so the long path is kept.
    if (!shortFolder || shortFolder->isEmpty() || holdsWildcardBrackets(*shortFolder))
        return native;
    return QDir::toNativeSeparators(QDir(*shortFolder).filePath(script));
}

std::string_view desktopInstallerFailureName(DesktopInstallerFailure failure) {
    switch (failure) {
    case DesktopInstallerFailure::timeout:
        return "timeout";
    case DesktopInstallerFailure::helperFailed:
        return "helperFailed";
    case DesktopInstallerFailure::helperExited:
        return "helperExited";
    case DesktopInstallerFailure::launch:
        return "launch";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
    return "launch";
}

DesktopInstallerException::DesktopInstallerException(DesktopInstallerFailure failure)
    : std::runtime_error("Desktop installer preparation failed: " +
                         std::string(desktopInstallerFailureName(failure)))
    , m_failure(failure) {}

QCoro::Task<void> prepareDesktopInstaller(QStringList arguments, QString executable,
                                          std::function<void(DesktopInstallerPhase)> onPhase,
                                          QString installFolder, DesktopInstallerOptions options) {
    // Started before the launch, so a start that takes 5 s of a 60 s budget leaves followHelper 55
    // s.
    const platform::Stopwatch clock;
    const QDir folder(installFolder);
    std::shared_ptr<platform::ChildProcess> helper;
    std::exception_ptr failure;
    try {
        auto starting = platform::withTimeout(
            startHelper(std::move(arguments), std::move(executable), installFolder), options.budget,
            [] { return DesktopInstallerException(DesktopInstallerFailure::timeout); });
        helper = co_await std::move(starting);
        auto following = followHelper(*helper, folder, onPhase, clock, options);
        co_await std::move(following);
    } catch (const DesktopInstallerException&) {
        failure = std::current_exception();
    } catch (...) {
        // Whatever else is thrown in the try block becomes a launch failure, including an
        // exception that comes out of onPhase while the helper is already running.
        failure =
            std::make_exception_ptr(DesktopInstallerException(DesktopInstallerFailure::launch));
    }
    if (failure) {
        // Written while this function still holds the helper, so the file is there before the
        // process is ended. After a failed start there is no helper, and the file alone records
        // the attempt.
        writeCancelled(folder);
        // Destroying the helper's process ends it: an abandoned hand-off must not go on.
        std::rethrow_exception(failure);
    }
    // Without this, the shared pointer going out of scope would end the helper just when it has to
    // carry on alone.
    helper->release();
}

} // namespace brismal
