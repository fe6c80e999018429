// Writes one large entry of the secure store again and again until it is killed, printing each
// generation once its write has finished.
//
// Arguments: the store's folder, the first generation, the size of the value's fill.
#include "secure_store_writer.h"
#include "brismal/runtime/secure_store.h"
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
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
