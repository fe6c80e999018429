// object-store-standin [--ca-file FILE]
//
// A loopback object store of image uploads for trying the desktop runner by hand: makes a test CA
// and a certificate for 127.0.0.1, listens on a free port and prints its origin
// (https://127.0.0.1:PORT) on a line of its own, then stores every PUT whose headers match its
// body until it is stopped. With --ca-file, the CA's PEM file is copied there, for the runner's
// --object-store-ca. Each upload is printed as one line: its target, and the size, type and MD5
// of the bytes it stored, or that it was refused.
#include "testing/image_services/object_store.h"
#include "testing/test_tls/ca_file_option.h"
#include "testing/test_tls/test_tls.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<QString> caCopy =
        testing_tls::caFileOption(app.arguments().mid(1), "object-store-standin");
    if (!caCopy)
        return 2;
    const testing_tls::TestTls tls;
    testing_images::ObjectStore store(tls.server(true));
    if (!testing_tls::copyCaFile(tls, *caCopy, "object-store-standin"))
        return 1;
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
