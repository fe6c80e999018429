/*
 * Gives a test a small disk that can really run full, without touching the machine's own. In the
 * child, `fullDiskMode` mounts a tmpfs in a private mount namespace and runs the steps, which can
 * use `fillUp` and `printEntryNames`. In the test, `fullDiskSteps` starts that child and turns its
 * standard output into lines, so what is printed there is the interface between the two processes.
 */
#include "testing/stored_writes/private_tmpfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace testing_stored {

namespace {

std::string lastError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool writeProcFile(const char* path, const std::string& text) {
    const int descriptor = ::open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as a failure and is
    // not continued.
    const bool written = ::write(descriptor, text.data(), text.size()) == ssize_t(text.size());
    ::close(descriptor);
    return written;
}

// A user namespace in which this user is root, with a mount namespace of its own.
std::string enterUserNamespace() {
    // Read before `unshare`: in the new namespace the ids are unmapped and would read as the
    // overflow id. For user 1000 the map becomes "0 1000 1": one id, 0 inside, 1000 outside.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return lastError("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // The order matters: without privileges outside, the kernel refuses a group map until "deny"
    // is written to `setgroups`.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return lastError("mapping this user in the user namespace");
    return {};
}

} // namespace

std::string mountPrivateTmpfs(const QString& folder, std::size_t bytes) {
    std::string why;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
        // Taken now, because the next attempt overwrites `errno`; if both ways fail, both reasons
        // are given.
        const std::string asRoot = ::geteuid() == 0 ? lastError("unshare(CLONE_NEWNS)") : "";
        why = enterUserNamespace();
        if (!why.empty())
            return asRoot.empty() ? why : asRoot + "; " + why;
    }
    // Mounts made here must not reach the namespace it was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return lastError("making the mounts private");
    // A mount needs an existing folder. One made here lies on the file system below and outlives
    // the tmpfs.
    if (!QDir().mkpath(folder))
        return "cannot make " + folder.toStdString();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.c_str()) != 0)
        return lastError("mount -t tmpfs");
    return {};
}

QString fillUp(const QString& folder, const QString& name) {
    const QString path = QDir(folder).filePath(name);
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw std::runtime_error(lastError("cannot create the filler"));
    const std::string block(4096, 'F');
    for (;;) {
        // Byte by byte at the end, so that not even a small file finds room.
        const std::size_t size = block.size();
        const ssize_t written = ::write(descriptor, block.data(), size);
        if (written > 0)
            continue;
        // Kept because `close` may change `errno`, and put back below for `lastError` to read.
        const int error = errno;
        if (written < 0 && error == EINTR)
            continue;
        if (written < 0 && error == ENOSPC) {
            while (::write(descriptor, block.data(), 1) == 1) {
            }
            ::close(descriptor);
            return path;
        }
        ::close(descriptor);
        errno = error;
        throw std::runtime_error(lastError("cannot fill the disk"));
    }
}

std::optional<int> fullDiskMode(int argc, char** argv, std::size_t bytes,
                                const std::function<void(const QString& folder)>& steps) {
    if (argc != 3 || std::string(argv[1]) != "--full-disk")
        return std::nullopt;
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const std::string why = mountPrivateTmpfs(folder, bytes);
    if (!why.empty()) {
        // Goes to standard output because `fullDiskSteps` reads that stream for its failure
        // message.
        std::printf("no tmpfs: %s\n", why.c_str());
        return 3;
    }
    // Made after the mount, since the application object may start threads and a process with
    // several threads cannot enter a user namespace.
    QCoreApplication app(argc, argv);
    steps(folder);
    // Standard output into a pipe is buffered in blocks; this hands the lines over even if the
    // caller then leaves without the usual cleanup.
    std::fflush(stdout);
    return 0;
}

QStringList fullDiskSteps(const QString& program, const QString& folder) {
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(program, {QStringLiteral("--full-disk"), folder});
    // Only a bound on a hang: the steps themselves are quick.
    if (!writer.waitForFinished(5 * 60 * 1000)) {
        ADD_FAILURE() << "the full-disk writer did not finish: "
                      << writer.errorString().toStdString();
        return {};
    }
    const QString output = QString::fromUtf8(writer.readAllStandardOutput()).trimmed();
    if (writer.exitStatus() != QProcess::NormalExit || writer.exitCode() != 0) {
        ADD_FAILURE() << "the full disk could not be made or used: " << output.toStdString();
        return {};
    }
    // The trim above removed the last newline, so "a\nb\n" gives two lines. A child that printed
    // nothing gives one empty line, not an empty list.
    return output.split(QLatin1Char('\n'));
}

void printEntryNames(const QString& folder) {
    // An empty folder prints "names: ", and `fullDiskSteps` trims the final space when this is the
    // last line.
    std::printf("names: %s\n",
                qPrintable(QDir(folder)
                               .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                               .join(QLatin1Char(' '))));
}

} // namespace testing_stored
