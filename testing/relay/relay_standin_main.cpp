// relay-standin [--port N] [--sync-delay-ms N] [--log] [--release-manifest FILE]
//
// Listens on 127.0.0.1 (a free port unless --port is given), prints the port on a line of its
// own and runs until it is stopped. With --log, each relay event goes to standard error as one
// line: kind, server id, connection id and, for frames, their form and size (never their bytes).
// With --release-manifest, the file's bytes, read once at the start, answer the update manifest's
// path on the same port.
#include "testing/relay/relay_standin.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <iostream>

using namespace Qt::StringLiterals;

namespace {

const char* kindName(testing_relay::RelayLogEntry::Kind kind) {
    using Kind = testing_relay::RelayLogEntry::Kind;
    switch (kind) {
    case Kind::ControlOpened:
        return "control-opened";
    case Kind::ControlClosed:
        return "control-closed";
    case Kind::ControlSent:
        return "control-sent";
    case Kind::ControlReceived:
        return "control-received";
    case Kind::DesktopOpened:
        return "desktop-opened";
    case Kind::DesktopClosed:
        return "desktop-closed";
    case Kind::PhoneJoined:
        return "phone-joined";
    case Kind::PhoneLeft:
        return "phone-left";
    case Kind::Forwarded:
        return "forwarded";
    case Kind::Refused:
        return "refused";
    }
    return "?";
}

int usage() {
    std::cerr << "usage: relay-standin [--port N] [--sync-delay-ms N] [--log] "
                 "[--release-manifest FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    quint16 port = 0;
    int syncDelay = 0;
    bool log = false;
    QString manifestFile;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        bool ok = true;
        if (argument == u"--port"_s && i + 1 < arguments.size())
            port = arguments[++i].toUShort(&ok);
        else if (argument == u"--sync-delay-ms"_s && i + 1 < arguments.size())
            syncDelay = arguments[++i].toInt(&ok);
        else if (argument == u"--log"_s)
            log = true;
        else if (argument == u"--release-manifest"_s && i + 1 < arguments.size())
            manifestFile = arguments[++i];
        else
            return usage();
        if (!ok)
            return usage();
    }

    testing_relay::RelayStandIn relay;
    relay.setSyncDelay(std::chrono::milliseconds(syncDelay));
    if (!manifestFile.isEmpty()) {
        QFile manifest(manifestFile);
        if (!manifest.open(QIODevice::ReadOnly)) {
            std::cerr << "cannot read the release manifest " << manifestFile.toStdString() << ": "
                      << manifest.errorString().toStdString() << '\n';
            return 1;
        }
        relay.setReleaseManifest(manifest.readAll());
    }
    if (log) {
        relay.setLogListener([](const testing_relay::RelayLogEntry& entry) {
            std::string line = kindName(entry.kind);
            line += ' ' + entry.serverId.toStdString() + ' ' + entry.connectionId.toStdString();
            if (entry.kind == testing_relay::RelayLogEntry::Kind::Forwarded) {
                line += entry.direction == testing_relay::FrameDirection::PhoneToDesktop
                            ? " phone->desktop"
                            : " desktop->phone";
                line += entry.frame.binary ? " binary " + std::to_string(entry.frame.bytes.size())
                                           : " text " + std::to_string(entry.frame.text.size());
            }
            std::cerr << line << '\n';
        });
    }
    try {
        relay.listen(port);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::cout << relay.port() << std::endl;
    return app.exec();
}
