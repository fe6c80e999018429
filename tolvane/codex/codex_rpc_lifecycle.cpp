// The life of the Codex link: the start walk over the candidates, dropping a connection,
// recovery and close.
#include "tolvane/codex/process_codex_rpc.h"

#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "tolvane/codex/codex_executable.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/codex/native_executable.h"
#include "tolvane/codex/native_probe.h"

#include <QLoggingCategory>

namespace tolvane::codex {

// Runs one Codex process at a time through start, loss, recovery and close. A start walks the
// discovered candidates, probes the version of each one it has time for, spawns a supported one
// and performs the handshake; the first to finish serves the link. Every connection has its own
// m_generation, so callbacks and resumed coroutines can tell that theirs was replaced. Since the
// object may be destroyed during a co_await, coroutines keep a shared `alive` flag and test it
// before touching members again. Processes that are dropped go onto m_disposalChain, which a new
// spawn waits for.
Q_DECLARE_LOGGING_CATEGORY(codexRpcLog)
Q_LOGGING_CATEGORY(codexDiscoveryLog, "pelvaro.codex.discovery")

namespace json = platform::json;
using platform::Milliseconds;

namespace {

constexpr std::size_t probeOutputLimit = 65'536;

CodexRpcException codexError(std::string_view code) {
    return CodexRpcException(std::string(code));
}

// False for a null pointer and for failures of other types, since codexFailure gives none for
// both.
bool isCode(const std::exception_ptr& error, std::string_view code) {
    const std::optional<CodexFailure> failure = codexFailure(error);
    return failure && failure->code == code;
}

// A candidate's failure that no other candidate can mend: the next one would meet it as well.
bool endsTheWalk(const std::exception_ptr& failure) {
    return isCodexResourceExhausted(failure) || isCode(failure, codes::authRequired);
}

// The failure the walk ends with, in the link's own terms.
std::exception_ptr walkFailure(std::exception_ptr failure) {
    // A failure that already has a link code keeps that code and its `rejected` flag.
    if (codexFailure(failure))
        return failure;
    if (isCodexResourceExhausted(failure))
        return std::make_exception_ptr(
            CodexRpcException(std::string(codes::resourceExhausted), true));
    // Everything else, a HandshakeTimeout for instance, reaches the caller as codex_unavailable.
    return std::make_exception_ptr(codexError(codes::unavailable));
}

json::object initializeParams() {
    return {
        {"clientInfo", {{"name", "quilmar_vesk_v2"}, {"version", "0.1.0"}}},
        {"capabilities", {{"experimentalApi", true}}},
    };
}

// Carries no "id", which in JSON-RPC marks a notification: no answer follows, so it is written
// without a pending call.
json::object initializedNotification() {
    return {{"method", "initialized"}, {"params", json::object{}}};
}

json::object attemptParams(std::size_t attempt) {
    return {{"attempt", attempt}};
}

// Stays inside the walk: it is not a reason to stop, so the next candidate is tried, and
// walkFailure replaces it if it was the last failure.
class HandshakeTimeout : public std::runtime_error {
public:
    HandshakeTimeout()
        : std::runtime_error("Codex did not complete its handshake in time") {}
};

// The system's environment with every entry of `overlay` set over it; on Windows the names
// compare without regard to case, so the resolved PATH replaces the inherited one.
QProcessEnvironment childEnvironment(const CodexEnvironment& overlay) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : overlay)
        environment.insert(name, value);
    return environment;
}

} // namespace

// The flag is cleared before anything else, so coroutines still suspended find it false through
// their own shared copy and leave the destroyed object alone.
ProcessCodexRpc::~ProcessCodexRpc() {
    *m_alive = false;
    // An owner that did not await close still must not leave Codex running.
    if (m_processGroup)
        m_processGroup->close();
    if (m_process) {
        m_process->detach();
        m_process->kill();
    }
}

QCoro::Task<> ProcessCodexRpc::start() {
    if (m_closed)
        throw codexError(codes::closed);
    // Tested before m_initialized, because a recovery may have finished its handshake and not yet
    // announced it. The caller shares the recovery's result, including its failure.
    if (auto recovery = m_reconnectInFlight.current()) {
        co_await *recovery;
        co_return;
    }
    if (m_initialized)
        co_return;
    // Run through m_startInFlight so that runReconnect and runClose can find a start under way and
    // wait for it.
    co_await m_startInFlight.run([this] { return open(); });
}

QCoro::Task<> ProcessCodexRpc::open() {
    co_await walk(m_alive);
}

QCoro::Task<> ProcessCodexRpc::walk(std::shared_ptr<bool> alive) {
    auto walking = platform::failureOf(walkCandidates(alive));
    // The failure is taken as a value so that the half-started connection can be dropped before
    // the translated error is thrown.
    const platform::Failure failure = co_await std::move(walking);
    if (!failure)
        co_return;
    // `alive` is the coroutine's own copy and can be read after the object is gone; disconnect
    // cannot be called then.
    if (*alive)
        disconnect(false);
    std::rethrow_exception(walkFailure(failure.error));
}

QCoro::Task<> ProcessCodexRpc::walkCandidates(std::shared_ptr<bool> alive) {
    CodexEnvironment processEnvironment =
        m_options.environment ? *m_options.environment : systemCodexEnvironment();
    auto resolving = resolveCodexSearchEnvironment(processEnvironment);
    CodexEnvironment resolved = co_await std::move(resolving);
    if (!*alive)
        throw codexError(codes::closed);
    // The refusals describe the latest walk alone. m_reportedRefusals is kept, as it stops the log
    // from repeating itself.
    m_refusals.clear();
    CodexEnvironment searchEnvironment = overlayEnvironment(processEnvironment, resolved);
    // Must be read before searchEnvironment is moved into the candidate stream below.
    const std::optional<QString> configured =
        environmentValue(searchEnvironment, QStringLiteral("PELVARO_CODEX_EXECUTABLE"));
    CodexCandidateStream candidates =
        discoverNativeCodexCandidates(desktopOnlyDiscovery(), std::move(searchEnvironment));
    platform::Stopwatch stopwatch;
    std::exception_ptr lastFailure;
    std::optional<CodexExecutableCandidate> candidate = candidates.next();
    // A usable configured path always comes first; discovery drops one that is not.
    if (configured && (!candidate || candidate->source != CodexExecutableSource::configured))
        refuse({*configured,
                CodexExecutableSource::configured,
                CodexCandidateRefusal::Reason::notNative,
                {}});
    for (; candidate; candidate = candidates.next()) {
        if (m_closed)
            throw codexError(codes::closed);
        const bool bundled = candidate->source == CodexExecutableSource::bundled;
        // With a budget of 20000 ms and 18500 ms elapsed, 1500 ms remain, and the probe gets no
        // more than that. The bundled copy is exempt and is still tried at zero or below.
        const Milliseconds remaining = m_options.walkBudget - stopwatch.elapsed();
        if (!bundled && remaining <= 0ms) {
            refuse(
                {candidate->path, candidate->source, CodexCandidateRefusal::Reason::outOfTime, {}});
            // Goes on rather than stopping, so that later candidates are recorded as out of time
            // too and a bundled copy behind them is still reached.
            continue;
        }
        // There are three results: true means a connection is attached, false means the version
        // was refused and recorded, and a failure means the attempt broke off and may have left a
        // process to clear away.
        auto trying = platform::outcomeOf(tryCandidate(*candidate, resolved, remaining, alive));
        platform::Outcome<bool> attempt = co_await std::move(trying);
        if (!attempt.failure) {
            if (*attempt.value)
                co_return;
            continue;
        }
        if (!*alive)
            throw codexError(codes::closed);
        lastFailure = attempt.failure;
        disconnect(false);
        // The failed process must be gone before the next candidate starts, or two Codex processes
        // could run side by side.
        co_await m_disposalChain.settled();
        if (!*alive || m_closed)
            throw codexError(codes::closed);
        // Decided after the clean-up, so that a walk ending here leaves no process of its own
        // behind.
        if (endsTheWalk(lastFailure))
            std::rethrow_exception(lastFailure);
    }
    // A real failure says more than codex_unavailable, which is left for walks where candidates
    // were absent or merely refused.
    if (lastFailure)
        std::rethrow_exception(lastFailure);
    throw codexError(codes::unavailable);
}

QCoro::Task<bool> ProcessCodexRpc::tryCandidate(CodexExecutableCandidate candidate,
                                                CodexEnvironment resolved, Milliseconds remaining,
                                                std::shared_ptr<bool> alive) {
    const bool bundled = candidate.source == CodexExecutableSource::bundled;
    // Named first: g++ 12 miscompiles braced lists inside a coroutine.
    QStringList probeArguments(QStringLiteral("--version"));
    // With 1500 ms remaining and a probe limit of 5000 ms, the probe gets 1500 ms. The bundled
    // copy has its own limit, because `remaining` may already be negative when its turn comes.
    auto probing = runNativeProbe(
        candidate.path, probeArguments, resolved, m_closeSignal.future(), probeOutputLimit,
        bundled ? m_options.bundledProbeLimit : std::min(remaining, m_options.probeLimit));
    auto version = co_await std::move(probing);
    if (!*alive || m_closed)
        throw codexError(codes::closed);
    if (!isSupportedCodexVersion(version)) {
        refuse(refusalForVersion(candidate, version));
        co_return false;
    }
    auto spawning = spawn(candidate.path, resolved);
    co_await std::move(spawning);
    if (!*alive)
        throw codexError(codes::closed);
    // The walk's remaining time does not shorten the handshake: the general timeout and the
    // candidate's own limit do. With 30000 and 10000 ms, the handshake gets 10000 ms.
    const Milliseconds handshakeLimit = std::min(
        m_options.timeout, bundled ? m_options.bundledHandshakeLimit : m_options.handshakeLimit);
    auto handshake = platform::withTimeout(initializeTransport(), handshakeLimit,
                                           [] { return HandshakeTimeout(); });
    co_await std::move(handshake);
    // If the process ended while the handshake was resuming, disconnect has already emptied
    // m_process, and the link must not be marked initialized.
    if (!*alive || !m_process || m_closed)
        throw codexError(codes::disconnected);
    didInitialize();
    co_return true;
}

void ProcessCodexRpc::refuse(CodexCandidateRefusal refusal) {
    // A client that walks again and again (each call starts afresh while no Codex serves) says
    // each reason once.
    QString line = describe(refusal);
    if (!m_reportedRefusals.contains(line)) {
        qCWarning(codexDiscoveryLog).noquote() << line;
        m_reportedRefusals.insert(std::move(line));
    }
    // Recorded even when its line was logged by an earlier walk, since m_refusals was emptied when
    // this walk began.
    m_refusals.push_back(std::move(refusal));
}

QCoro::Task<> ProcessCodexRpc::spawn(QString path, CodexEnvironment environment) {
    auto alive = m_alive;
    // Earlier processes are waited for here as well, so no caller of spawn can overlap with one
    // that is still ending.
    co_await m_disposalChain.settled();
    if (!*alive || m_closed)
        throw codexError(codes::closed);
    // Looked up again because the probe and the waits above leave time for the file to change
    // after discovery.
    std::optional<QString> executable = nativeExecutablePath(path);
    if (!executable)
        throw codexError(codes::unavailable);

    platform::ProcessSpec spec;
    spec.program = *executable;
    spec.arguments = m_options.arguments;
    spec.workingDirectory = m_workingDirectory;
    spec.environment = childEnvironment(environment);
    spec.forGroup = true;

    // The new connection is current from here, so output that arrives before the start has
    // been awaited is kept.
    const std::uint64_t generation = m_generation = ++m_generationSeed;
    // Bytes of a half-received message from the previous connection must not be joined to this
    // one's output.
    m_receiveBuffer.clear();
    m_scannedUpTo = 0;
    // `alive` has to be tested first: after destruction, reading m_generation through `this` would
    // be invalid.
    auto current = [this, alive, generation] { return *alive && m_generation == generation; };
    platform::ProcessHandlers handlers;
    handlers.onOutput = [this, current](const QByteArray& chunk) {
        if (current())
            consumeTransport(chunk);
    };
    handlers.onErrorOutput = [](const QByteArray&) {}; // read so the child never blocks on it
    // The end of output, a failure and the exit may all be reported for one process. The first to
    // run disconnect changes m_generation, which turns the others into no-ops.
    handlers.onOutputEnd = [this, current] {
        if (current())
            disconnect();
    };
    handlers.onFailure = [this, current](const QString&) {
        if (current())
            disconnect();
    };
    handlers.onExit = [this, current](int) {
        if (current())
            disconnect();
    };

    auto process = co_await platform::ChildProcess::start(spec, std::move(handlers));
    if (!*alive)
        throw codexError(codes::closed);
    // The process is still a local here, so the disconnect that changed the generation could not
    // dispose of it; it has to be killed and queued for disposal on the spot.
    if (m_closed || m_generation != generation) {
        // Closed, or the child already ended its connection while it started.
        process->kill();
        m_disposalChain = platform::share(disposeProcess(m_disposalChain, std::move(process)));
        throw codexError(m_closed ? codes::closed : codes::disconnected);
    }
    m_process = std::move(process);
    // Kept apart from m_process because disconnect moves the process away, while runClose still
    // waits for this exit code.
    m_exitCode = m_process->exitCode();
    try {
        // m_process is already set, so if this throws, the walk's disconnect finds the process and
        // kills it.
        m_processGroup = platform::ProcessGroup::adopt(*m_process);
    } catch (const std::exception& failure) {
        qCWarning(codexRpcLog) << "could not place Codex in its process group:" << failure.what();
        throw codexError(codes::processOwnershipFailed);
    }
}

// Sends "initialize", waits for its answer and then writes "initialized"; that order is the
// protocol's. The generation is compared after each wait, because a success on a replaced
// connection must not count for the current one. Marking the link as initialized is left to
// tryCandidate.
QCoro::Task<> ProcessCodexRpc::initializeTransport() {
    const std::uint64_t generation = m_generation;
    auto alive = m_alive;
    auto calling = sendRequest("initialize", initializeParams());
    co_await std::move(calling);
    if (!*alive || m_closed || m_generation != generation)
        throw codexError(codes::disconnected);
    co_await write(initializedNotification());
    if (!*alive || m_closed || m_generation != generation)
        throw codexError(codes::disconnected);
}

void ProcessCodexRpc::didInitialize() {
    m_initialized = true;
    // After a recovery has given up, a later ordinary start announces the return of the link.
    // While a recovery is running, runReconnect announces it itself, and doing so here too would
    // send the notification twice.
    if (m_recoveryFailed && !m_reconnectInFlight.running()) {
        m_recoveryFailed = false;
        emitConnectionNotification("runtime/reconnected");
    }
}

// Bookkeeping comes before the kill: m_initialized is cleared, the generation raised and the
// process moved to a local, so callbacks set off by the kill are stale. A repeated call finds no
// process and wasInitialized false, and so sends no second "runtime/disconnected". With `recover`
// false, the caller takes charge of what follows.
void ProcessCodexRpc::disconnect(bool recover) {
    const bool wasInitialized = std::exchange(m_initialized, false);
    m_generation = ++m_generationSeed;
    std::unique_ptr<platform::ChildProcess> process = std::move(m_process);
    std::unique_ptr<platform::ProcessGroup> group = std::move(m_processGroup);
    if (process) {
        process->kill();
        m_disposalChain = platform::share(disposeProcess(m_disposalChain, std::move(process)));
    }
    if (group)
        group->close();
    m_receiveBuffer.clear();
    m_scannedUpTo = 0;
    failPendingCalls();
    if (wasInitialized)
        emitConnectionNotification("runtime/disconnected");
    // Only a connection that completed its handshake recovers by itself; one lost while
    // starting is the walk's to handle.
    if (recover && wasInitialized && !m_closed)
        platform::detach(reconnect(), codexRpcLog, "reconnecting to Codex");
}

// Owns the process and touches no member, so it can outlast the connection. Waiting for `previous`
// first makes the newest link of the chain stand for all earlier ones. After that it takes at most
// about five seconds: one to close the input, two for the exit and two more after a kill.
QCoro::Task<> ProcessCodexRpc::disposeProcess(platform::Future<void> previous,
                                              std::unique_ptr<platform::ChildProcess> process) {
    co_await previous.settled();
    process->detach();
    const bool inputClosed = co_await process->closeInput(1s);
    if (!inputClosed)
        process->kill();
    const bool exited = co_await process->waitForExit(2s);
    if (!exited) {
        process->kill();
        co_await process->waitForExit(2s);
    }
}

QCoro::Task<> ProcessCodexRpc::reconnect() {
    if (m_closed)
        throw codexError(codes::closed);
    co_await m_reconnectInFlight.run([this] { return runReconnect(m_alive); });
}

QCoro::Task<> ProcessCodexRpc::runReconnect(std::shared_ptr<bool> alive) {
    // Raising the generation makes a start under way fail at its next check, instead of attaching
    // a connection behind the recovery's back.
    disconnect(false);
    auto startInFlight = m_startInFlight.current();
    emitConnectionNotification("runtime/reconnecting");
    if (startInFlight) {
        co_await startInFlight->settled();
        if (!*alive)
            throw codexError(codes::closed);
        // Dropped a second time because the interrupted walk may have gone on to its next
        // candidate and attached that one.
        disconnect(false);
    }
    // Delays of {0, 1000, 5000} ms give three attempts, the first without a wait. An empty list
    // goes straight to "runtime/reconnect_failed".
    for (std::size_t attempt = 1; attempt <= m_options.reconnectDelays.size(); ++attempt) {
        if (m_closed)
            throw codexError(codes::closed);
        const Milliseconds delay = m_options.reconnectDelays[attempt - 1];
        if (delay > 0ms) {
            co_await platform::sleepFor(delay, m_closeSignal.future());
            if (!*alive || m_closed)
                throw codexError(codes::closed);
        }
        emitConnectionNotification("runtime/reconnecting", attemptParams(attempt));
        // Calls open and not start: start would find this very recovery in flight and wait for it
        // without end. The attempt's failure is dropped, as the next delay follows whatever the
        // reason was.
        auto opening = platform::failureOf(open());
        const bool succeeded = !co_await std::move(opening);
        if (!*alive)
            throw codexError(codes::closed);
        // m_initialized is tested as well, since the new connection may be lost between the
        // handshake and this line.
        if (succeeded && m_initialized && !m_closed) {
            m_recoveryFailed = false;
            emitConnectionNotification("runtime/reconnected");
            co_return;
        }
        if (m_closed)
            throw codexError(codes::closed);
    }
    // Remembered so that didInitialize can announce "runtime/reconnected" if a later start
    // succeeds.
    m_recoveryFailed = true;
    emitConnectionNotification("runtime/reconnect_failed");
    throw codexError(codes::reconnectFailed);
}

QCoro::Task<> ProcessCodexRpc::close() {
    if (m_closed)
        co_return;
    // Set before the signal, so that whatever the signal wakes already sees a closed link.
    m_closed = true;
    m_closeSignal.complete();
    co_await runClose(m_alive);
}

QCoro::Task<> ProcessCodexRpc::runClose(std::shared_ptr<bool> alive) {
    if (m_process) {
        platform::ChildProcess* process = m_process.get();
        const std::uint64_t generation = m_generation;
        // disconnect may take the process away during a wait, after which the raw pointer must not
        // be used. An unchanged generation shows that m_process still owns it.
        auto stillCurrent = [&] { return *alive && m_generation == generation; };
        // Closing the input lets Codex leave by itself; it is killed if that takes more than one
        // second, or if the exit takes more than three.
        const bool inputClosed = co_await process->closeInput(1s);
        if (stillCurrent() && !inputClosed)
            process->kill();
        if (stillCurrent()) {
            const bool exited = co_await process->waitForExit(3s);
            if (!exited && stillCurrent())
                process->kill();
        }
    }
    if (!*alive)
        co_return;
    // m_closed is set, so this starts no recovery. Subscribers can still receive
    // "runtime/disconnected", because the streams close last.
    disconnect(false);
    // The start and the recovery fail at their checks of m_closed, but may still queue a process
    // or send a notification before that. Both are therefore waited for ahead of the disposal
    // chain and the streams.
    if (auto start = m_startInFlight.current())
        co_await start->settled();
    if (auto recovery = m_reconnectInFlight.current())
        co_await recovery->settled();
    if (!*alive)
        co_return;
    co_await m_disposalChain.settled();
    if (m_exitCode) {
        platform::Completion<void> exited;
        m_exitCode->whenDone([exited]() mutable { exited.complete(); });
        // Serves as a wait with a limit: it ends with the process's exit or after two seconds, so
        // a process that does not report its end cannot hold up close.
        co_await platform::sleepFor(2s, exited.future());
    }
    if (!*alive)
        co_return;
    m_notifications.close();
    m_requests.close();
}

} // namespace tolvane::codex
