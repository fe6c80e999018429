#pragma once

// POSIX only.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace testing_support {

// The user "nobody": an ordinary user who owns nothing that a test makes.
inline constexpr uid_t unprivilegedUser = 65534;

struct UnprivilegedRun {
    // False when the child could not give up its rights; `report` then says why.
    bool ran = false;
    // What the work returned.
    std::string report;
};

// Runs `work` in a child process with an ordinary user's rights, so that file modes bind as they
// bind a user: as `unprivilegedUser` when this process runs as root, else as itself. The child
// only runs `work`, hands back what it returned (or what it threw) and ends; the test decides in
// the parent, by what was handed back.
inline UnprivilegedRun runUnprivileged(const std::function<std::string()>& work) {
    const auto failed = [](const char* what) {
        return UnprivilegedRun{false, std::string(what) + ": " + std::strerror(errno)};
    };
    int channel[2];
    if (::pipe(channel) != 0)
        return failed("pipe");
    const pid_t child = ::fork();
    if (child < 0)
        return failed("fork");
    if (child == 0) {
        ::close(channel[0]);
        char ran = 'y';
        std::string report;
        const uid_t id = unprivilegedUser;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
                                 ::setresuid(id, id, id) != 0)) {
            ran = 'n';
            report = "cannot become user " + std::to_string(id) + ": " + std::strerror(errno);
        } else {
            try {
                report = work();
            } catch (const std::exception& error) {
                report = std::string("threw: ") + error.what();
            }
        }
        const std::string message = ran + report;
        for (std::size_t at = 0; at < message.size();) {
            const ssize_t wrote = ::write(channel[1], message.data() + at, message.size() - at);
            if (wrote <= 0)
                ::_exit(1);
            at += std::size_t(wrote);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof(buffer));
        if (got > 0)
            message.append(buffer, std::size_t(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty())
        return {true, "the child ended without its report (status " + std::to_string(status) + ")"};
    return {message[0] == 'y', message.substr(1)};
}

} // namespace testing_support
