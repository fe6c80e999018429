#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tolvane::extensions::images {

// Every address of a host name.
using HostResolver = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

// The system's name resolution.
QCoro::Task<QList<QHostAddress>> resolveHost(QString host);

// What tests set; the defaults are the production values.
struct RemoteImageOptions {
    // The only port web images come from.
    quint16 port = 443;
    HostResolver resolve = resolveHost;
    // Which resolved addresses may be connected to; production takes public ones only.
    std::function<bool(const QHostAddress&)> addressAllowed;
    // None trusts the system's CAs; certificate and host-name checks stay on.
    std::optional<QSslConfiguration> tls;
    // Name resolution, and separately the connection and the whole fetch.
    std::chrono::milliseconds timeout{15000};
};

// The bytes of a web image named by an https URL on port 443 without user information, whose
// host resolves only to public addresses. Fetched over a connection pinned to the first address
// resolved, TLS checked for the URL's host, with no proxy, no redirects and no decompression.
// Fails with ExtensionException "image_source_forbidden" (the URL or an address),
// "image_unavailable" (status other than 200, declared length over 16,777,216 bytes),
// "image_too_large" (more bytes arrived); time-outs and network failures fail otherwise.
QCoro::Task<QByteArray> remoteImage(QString url, RemoteImageOptions options = {});

} // namespace tolvane::extensions::images
