#include "platform/tls_configuration.h"

#include "platform/async/shared_task.h"
#include "platform/async/worker.h"

namespace platform {

QCoro::Task<QSslConfiguration> defaultTlsConfiguration() {
    // Used on the loop's thread only; the backend keeps what it read for the process.
    static Memo<void> backendLoaded;
    auto loading = backendLoaded.run(
        [] { return runOnWorker([] { QSslConfiguration::defaultConfiguration(); }); });
    co_await std::move(loading);
    // Read afresh: the default may have been changed since.
    co_return QSslConfiguration::defaultConfiguration();
}

} // namespace platform
