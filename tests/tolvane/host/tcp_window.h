#pragma once

// What the kernel knows of a loopback TCP connection of this process: whether its far end has
// stopped taking what is sent to it. Tests of held-back reading wait for that, not for a time.
#include "testing/test_main/await.h"

#include <QDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>

namespace host_test {

inline std::optional<quint16> loopbackPort(const sockaddr_in& address) {
    if (address.sin_family != AF_INET || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return std::nullopt;
    return ntohs(address.sin_port);
}

// The socket of this process that connects `localPort` to `peerPort` on loopback.
inline std::optional<int> loopbackSocket(quint16 localPort, quint16 peerPort) {
    const QStringList names = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System);
    for (const QString& name : names) {
        bool isNumber = false;
        const int descriptor = name.toInt(&isNumber);
        struct stat status {};
        if (!isNumber || fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            loopbackPort(local) == localPort && loopbackPort(peer) == peerPort)
            return descriptor;
    }
    return std::nullopt;
}

// Waits until the far end of `descriptor`'s connection advertises a closed receive window: its
// program has stopped reading, and the buffers between are full. False when the window stays
// open, or when the socket does not tell (closed, or a kernel without the field).
inline bool farEndStopsReading(int descriptor) {
    bool told = true;
    const bool closed = testing_support::waitFor([&] {
        tcp_info info{};
        socklen_t size = sizeof info;
        told = getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
               size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
        return !told || info.tcpi_snd_wnd == 0;
    });
    EXPECT_TRUE(told) << "the socket tells no advertised window: it is closed, or the kernel "
                         "does not tell";
    return told && closed;
}

} // namespace host_test
