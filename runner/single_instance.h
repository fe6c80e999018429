#pragma once

#include "runner/instance_lock.h"

#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QLocalSocket;

namespace runner {

struct SingleInstanceOptions {
    QString name = QStringLiteral("brismal_single_instance");
    // Empty: the user's private runtime folder.
    QString folder;
    // How long a later instance waits for the first one's answer while their connection holds:
    // a guard against a frozen first instance only, since a busy one may take many seconds to
    // show its window.
    std::chrono::milliseconds answerLimit{std::chrono::minutes(2)};
};

// How a later instance's request to show the running instance's window ended.
enum class ActivationOutcome {
    // The running instance answered once its window was shown.
    shown,
    // Nothing answered where the running instance listens.
    unreachable,
    // The connection ended before an answer came.
    unanswered,
    // No answer within the guard's limit.
    timedOut,
};

// What a later instance says of an outcome other than `shown`.
QString activationFailure(ActivationOutcome outcome);

// One running instance per user. The first claims it and listens; a later one asks the first,
// directly, to bring its window to the front, then ends.
class SingleInstance : public QObject {
public:
    // Carries out one later instance's request; `shown` tells that instance, once the window is
    // shown. It may be called after the request's connection has ended, or never (the request's
    // connection then ends unanswered with this instance).
    using ActivationHandler = std::function<void(std::function<void()> shown)>;

    // The claim, or null when another instance holds it. Requests are held until `serve`.
    static std::unique_ptr<SingleInstance> claim(SingleInstanceOptions options);

    // Hands every request to `handler`, on the loop: first those held so far, in their order.
    void serve(ActivationHandler handler);

    // From a later instance: asks the running one to show its window, then calls `done`, always
    // from the loop and never before this returns. The request is never withdrawn while the
    // connection holds and the limit has not passed: a write the first has not read yet would be
    // lost with it.
    static void requestActivation(SingleInstanceOptions options,
                                  std::function<void(ActivationOutcome)> done);

private:
    explicit SingleInstance(std::unique_ptr<InstanceLock> lock);
    void listen(const QString& serverName);
    void readRequest(QLocalSocket* socket);
    void handOn(QPointer<QLocalSocket> socket);

    std::unique_ptr<InstanceLock> m_lock;
    ActivationHandler m_handler;
    std::vector<QPointer<QLocalSocket>> m_held;
    QLocalServer m_server;
};

} // namespace runner
