#pragma once

#include <functional>

class QObject;

namespace platform {

// Runs `action` later on the calling thread's event loop, after everything already posted there.
// Posted actions run in the order they were posted.
void post(std::function<void()> action);

// The object that receives this thread's posted actions; lives as long as the thread.
QObject* loopAnchor();

} // namespace platform
