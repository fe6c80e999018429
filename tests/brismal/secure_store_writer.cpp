// Writes one large entry of the secure store again and again until it is killed, printing each
// generation once its write has finished.
//
// Arguments: the store's folder, the first generation, the size of the value's fill; or, for one
// write and its read back, "--once" (below); or "--full-disk FOLDER" (below).
#include "secure_store_writer.h"
#include "brismal/runtime/secure_store.h"
#include "platform/file_system.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstring>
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

// What a write on the full disk of its own tmpfs does, as lines: the folder is filled after a
// first value is stored, a second write is tried, the first value read back, the disk freed and
// the second write tried again, then the folder's names. Each outcome is printed as it is, so
// the test compares them.
void writeOnFullDisk(const QString& folder) {
    const brismal::CredentialStore store({.folder = folder});
    const platform::json::object first{{"generation", 1}};
    const platform::json::object second{{"generation", 2},
                                        {"fill", brismal_tests::writerFill(2, 64 * 1024)}};
    const auto attempt = [&](const char* label, const platform::json::object& value) {
        try {
            testing_support::await(store.write(brismal_tests::writerKey, value));
            std::printf("%s: written\n", label);
        } catch (const platform::FileSystemError& error) {
            std::printf("%s: failed (%s)\n", label, std::strerror(error.errorNumber()));
        } catch (const std::exception& error) {
            std::printf("%s: failed\n", label);
            std::fprintf(stderr, "%s: %s\n", label, error.what());
        }
    };
    const auto readBack = [&](const char* label) {
        try {
            const auto kept = testing_support::await(
                store.read(brismal_tests::writerKey, brismal::RecordCheck::strict));
            std::printf("%s: %s\n", label, kept ? platform::dumpJson(*kept).c_str() : "none");
        } catch (const std::exception& error) {
            std::printf("%s: failed\n", label);
            std::fprintf(stderr, "%s: %s\n", label, error.what());
        }
    };
    attempt("first", first);
    const QString filler = testing_stored::fillUp(folder);
    attempt("full", second);
    readBack("after full");
    QFile::remove(filler);
    attempt("freed", second);
    readBack("after freed");
    testing_stored::printEntryNames(folder);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code =
            testing_stored::fullDiskMode(argc, argv, brismal_tests::fullDiskBytes, writeOnFullDisk))
        return *code;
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
