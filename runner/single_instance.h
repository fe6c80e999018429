#pragma once

#include "runner/instance_lock.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace runner {

struct SingleInstanceOptions {
    QString name = QStringLiteral("brismal_single_instance");
    // Empty: the user's private runtime folder.
    QString folder;
    // How long a later instance waits for the first one to answer.
    std::chrono::milliseconds answerLimit{std::chrono::seconds(3)};
};

// One running instance per user. The first claims it and listens; a later one asks the first,
// directly, to bring its window to the front, then ends.
class SingleInstance : public QObject {
public:
    // The claim, or null when another instance holds it. `onActivation` runs on the loop for
    // every later instance's request.
    static std::unique_ptr<SingleInstance> claim(SingleInstanceOptions options,
                                                 std::function<void()> onActivation);

    // From a later instance: asks the running one to show its window, then calls `done`, always
    // from the loop and never before this returns, with whether it answered within the limit.
    static void requestActivation(SingleInstanceOptions options, std::function<void(bool)> done);

private:
    SingleInstance(std::unique_ptr<InstanceLock> lock, std::function<void()> onActivation);
    void listen(const QString& serverName);

    std::unique_ptr<InstanceLock> m_lock;
    std::function<void()> m_onActivation;
    QLocalServer m_server;
};

} // namespace runner
