// object-store-standin [--ca-file FILE]
//
// A loopback object store of image uploads for trying the desktop runner by hand: makes a test CA
// and a certificate for 127.0.0.1, listens on a free port and prints its origin
// (https://127.0.0.1:PORT) on a line of its own, then stores every PUT whose headers match its
// body until it is stopped. With --ca-file, the CA's PEM file is copied there, for the runner's
// --object-store-ca. Each upload is printed as one line: its target, and the size, type and MD5
// of the bytes it stored, or that it was refused.
#include "testing/image_services/object_store.h"
#include "testing/test_tls/test_tls.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTimer>

#include <iostream>

using namespace Qt::StringLiterals;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString caCopy;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == u"--ca-file"_s && index + 1 < arguments.size()) {
            caCopy = arguments[++index];
        } else {
            std::cerr << "usage: object-store-standin [--ca-file FILE]\n";
            return 2;
        }
    }
    const testing_tls::TestTls tls;
    testing_images::ObjectStore store(tls.server(true));
    if (!caCopy.isEmpty()) {
        QFile::remove(caCopy);
        if (!QFile::copy(tls.caFile(), caCopy)) {
            std::cerr << "object-store-standin: cannot write " << caCopy.toStdString() << '\n';
            return 1;
        }
    }
    std::cout << "https://127.0.0.1:" << store.port() << std::endl;

    std::size_t printed = 0;
    std::size_t stored = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (; printed < store.requests().size(); ++printed) {
            const auto& request = store.requests()[printed];
            std::cout << request.method.toStdString() << ' ' << request.target.toStdString();
            if (stored < store.stored().size() &&
                store.stored()[stored].bytes.size() == request.body.size()) {
                const auto& kept = store.stored()[stored++];
                std::cout << " stored " << kept.bytes.size() << " bytes "
                          << kept.contentType.toStdString() << " md5 "
                          << QCryptographicHash::hash(kept.bytes, QCryptographicHash::Md5)
                                 .toBase64()
                                 .toStdString();
            } else {
                std::cout << " refused";
            }
            std::cout << std::endl;
        }
    });
    poll.start(100);
    return QCoreApplication::exec();
}
