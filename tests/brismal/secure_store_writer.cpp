// Writes one large entry of the secure store again and again until it is killed, printing each
// generation once its write has finished.
//
// Arguments: the store's folder, the first generation, the size of the value's fill; or, for one
// write and its read back, "--once" (below).
#include "secure_store_writer.h"
#include "brismal/runtime/secure_store.h"
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <string>

#include <grp.h>
#include <unistd.h>

namespace {

// "--once FOLDER KEY [UID]": as UID when given (and run as root), writes one value under KEY and
// prints "written" or "failed", then reads KEY back and prints "kept" or "none".
int writeOnce(const QStringList& arguments) {
    if (arguments.size() == 5) {
        const uid_t uid = arguments[4].toUInt();
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::fprintf(stderr, "cannot become %u\n", unsigned(uid));
            return 2;
        }
    }
    const brismal::CredentialStore store({.folder = arguments[2]});
    const std::string key = arguments[3].toStdString();
    try {
        testing_support::await(store.write(key, {{"written", true}}));
        std::printf("written\n");
    } catch (const std::exception& error) {
        std::printf("failed\n");
        std::fprintf(stderr, "%s\n", error.what());
    }
    const auto kept = testing_support::await(store.read(key));
    std::printf(kept ? "kept\n" : "none\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() >= 4 && arguments[1] == QStringLiteral("--once"))
        return writeOnce(arguments);
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: secure_store_writer FOLDER FIRST-GENERATION FILL-SIZE\n");
        return 2;
    }
    const brismal::CredentialStore store({.folder = arguments[1]});
    const std::size_t size = arguments[3].toULongLong();
    for (long long generation = arguments[2].toLongLong();; ++generation) {
        const platform::json::object value{{"generation", generation},
                                           {"fill", brismal_tests::writerFill(generation, size)}};
        testing_support::await(store.write(brismal_tests::writerKey, value));
        std::printf("%lld\n", generation);
        std::fflush(stdout);
    }
}
