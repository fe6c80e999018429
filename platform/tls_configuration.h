#pragma once

#include <QCoroTask>
#include <QSslConfiguration>

namespace platform {

// The system's default TLS configuration, its trusted roots included. Some TLS backends read the
// whole system root store for it (Schannel converts every certificate there, seconds on a busy
// machine), and so does the first TLS socket made before anything has: the first call has them
// read on a worker thread, so that the loop never waits for them, and later calls have them at
// once. Code that makes a TLS socket awaits this first.
QCoro::Task<QSslConfiguration> defaultTlsConfiguration();

} // namespace platform
