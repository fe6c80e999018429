#include "runner/single_instance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

namespace runner {

namespace {
Q_LOGGING_CATEGORY(instanceLog, "pelvaro.runner.single_instance")

constexpr QByteArrayView activationRequest = "show\n";
constexpr QByteArrayView activationAnswer = "shown\n";
// A request is one short line; anything longer is not ours.
constexpr qint64 requestLimit = 64;

QString folderOf(const SingleInstanceOptions& options) {
    if (!options.folder.isEmpty())
        return options.folder;
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}
} // namespace

QString activationFailure(ActivationOutcome outcome) {
    switch (outcome) {
    case ActivationOutcome::shown:
        break;
    case ActivationOutcome::unreachable:
        return QStringLiteral("the running instance cannot be reached; its window was not "
                              "brought to the front");
    case ActivationOutcome::unanswered:
        return QStringLiteral("the running instance ended without showing its window");
    case ActivationOutcome::timedOut:
        return QStringLiteral("the running instance did not answer in time; its window may not "
                              "have come to the front");
    }
    return {};
}

std::unique_ptr<SingleInstance> SingleInstance::claim(SingleInstanceOptions options) {
    const QString folder = folderOf(options);
    auto lock = InstanceLock::tryAcquire(options.name, folder);
    if (!lock)
        return nullptr;
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(lock)));
    instance->listen(InstanceLock::serverName(options.name, folder));
    return instance;
}

SingleInstance::SingleInstance(std::unique_ptr<InstanceLock> lock)
    : m_lock(std::move(lock)) {}

void SingleInstance::listen(const QString& serverName) {
    // Holding the claim, any socket left at this name is an ended instance's.
    QLocalServer::removeServer(serverName);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(serverName)) {
        qCWarning(instanceLog) << "later instances cannot reach this one:"
                               << m_server.errorString();
        return;
    }
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this,
                    [this, socket] { readRequest(socket); });
        }
    });
}

void SingleInstance::readRequest(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > requestLimit)
            socket->abort();
        return;
    }
    // One request per connection: its answer ends it.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (socket->readLine(requestLimit) != activationRequest) {
        socket->disconnectFromServer();
        return;
    }
    if (m_handler)
        handOn(socket);
    else
        m_held.emplace_back(socket);
}

void SingleInstance::handOn(QPointer<QLocalSocket> socket) {
    // A request whose instance has gone meanwhile is still the user's: it is carried out.
    m_handler([socket] {
        if (!socket || socket->state() != QLocalSocket::ConnectedState)
            return;
        socket->write(activationAnswer.data(), activationAnswer.size());
        socket->disconnectFromServer();
    });
}

void SingleInstance::serve(ActivationHandler handler) {
    m_handler = std::move(handler);
    for (QPointer<QLocalSocket>& socket : std::exchange(m_held, {}))
        handOn(std::move(socket));
}

void SingleInstance::requestActivation(SingleInstanceOptions options,
                                       std::function<void(ActivationOutcome)> done) {
    const QString serverName = InstanceLock::serverName(options.name, folderOf(options));
    auto* socket = new QLocalSocket;
    struct Progress {
        bool connected = false;
        bool finished = false;
    };
    auto progress = std::make_shared<Progress>();
    auto finish = [socket, progress, done = std::move(done)](ActivationOutcome outcome) {
        if (std::exchange(progress->finished, true))
            return;
        // Only an answer, a broken connection or the guard end the wait: what the first has
        // not read of a request withdrawn earlier would never reach it.
        socket->abort();
        socket->deleteLater();
        // The socket may fail inside connectToServer, before the caller's loop runs: an answer
        // given there would be lost to a caller that ends its loop in `done`.
        QTimer::singleShot(0, QCoreApplication::instance(), [done, outcome] { done(outcome); });
    };
    // Whether an answer was there to read; the first answers, then closes.
    const auto answered = [socket, finish] {
        if (!socket->canReadLine())
            return false;
        finish(socket->readLine(requestLimit) == activationAnswer ? ActivationOutcome::shown
                                                                  : ActivationOutcome::unanswered);
        return true;
    };
    QObject::connect(socket, &QLocalSocket::connected, socket, [socket, progress] {
        progress->connected = true;
        socket->write(activationRequest.data(), activationRequest.size());
    });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, answered);
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [answered, finish] {
        if (!answered())
            finish(ActivationOutcome::unanswered);
    });
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket,
                     [answered, finish, progress](QLocalSocket::LocalSocketError) {
                         if (!answered())
                             finish(progress->connected ? ActivationOutcome::unanswered
                                                        : ActivationOutcome::unreachable);
                     });
    QTimer::singleShot(options.answerLimit, socket,
                       [finish] { finish(ActivationOutcome::timedOut); });
    socket->connectToServer(serverName);
}

} // namespace runner
