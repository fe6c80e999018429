/*
 * Queues each action to a QObject kept per thread, so Qt runs it from the posting thread's loop.
 */
#include "platform/async/event_loop.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace platform {

QObject* loopAnchor() {
    thread_local QObject anchor;
    return &anchor;
}

void post(std::function<void()> action) {
    QMetaObject::invokeMethod(loopAnchor(), std::move(action), Qt::QueuedConnection);
}

} // namespace platform
