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

std::unique_ptr<SingleInstance> SingleInstance::claim(SingleInstanceOptions options,
                                                      std::function<void()> onActivation) {
    const QString folder = folderOf(options);
    auto lock = InstanceLock::tryAcquire(options.name, folder);
    if (!lock)
        return nullptr;
    std::unique_ptr<SingleInstance> instance(
        new SingleInstance(std::move(lock), std::move(onActivation)));
    instance->listen(InstanceLock::serverName(options.name, folder));
    return instance;
}

SingleInstance::SingleInstance(std::unique_ptr<InstanceLock> lock,
                               std::function<void()> onActivation)
    : m_lock(std::move(lock))
    , m_onActivation(std::move(onActivation)) {}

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
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > requestLimit)
                        socket->abort();
                    return;
                }
                const bool understood = socket->readLine(requestLimit) == activationRequest;
                if (understood) {
                    m_onActivation();
                    socket->write(activationAnswer.data(), activationAnswer.size());
                }
                socket->disconnectFromServer();
            });
        }
    });
}

void SingleInstance::requestActivation(SingleInstanceOptions options,
                                       std::function<void(bool)> done) {
    const QString serverName = InstanceLock::serverName(options.name, folderOf(options));
    auto* socket = new QLocalSocket;
    auto finished = std::make_shared<bool>(false);
    auto finish = [socket, finished, done = std::move(done)](bool answered) {
        if (std::exchange(*finished, true))
            return;
        socket->abort();
        socket->deleteLater();
        // The socket may fail inside connectToServer, before the caller's loop runs: an answer
        // given there would be lost to a caller that ends its loop in `done`.
        QTimer::singleShot(0, QCoreApplication::instance(), [done, answered] { done(answered); });
    };
    QObject::connect(socket, &QLocalSocket::connected, socket, [socket] {
        socket->write(activationRequest.data(), activationRequest.size());
    });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, finish] {
        if (socket->canReadLine())
            finish(socket->readLine(requestLimit) == activationAnswer);
    });
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket,
                     [finish](QLocalSocket::LocalSocketError) { finish(false); });
    QTimer::singleShot(options.answerLimit, socket, [finish] { finish(false); });
    socket->connectToServer(serverName);
}

} // namespace runner
