/*
 * Makes a throwaway certificate authority with the openssl tool and hands out TLS configurations
 * built from its files. The constructor does the signing and leaves PEM files in the temporary
 * folder; the accessors only read them back when called. The folder goes with the object, so paths
 * from caFile() last no longer than it does.
 */
#include "testing/test_tls/test_tls.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

#include <stdexcept>

namespace testing_tls {

using namespace Qt::StringLiterals;

TestTls::TestTls() {
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder for the test CA");
    const std::string dir = m_dir.path().toStdString();
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
         "/CN=pelvaro-test-ca", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"});
    for (const std::string name : {"IP:127.0.0.1", "DNS:other.test"}) {
        const std::string stem = dir + (name.starts_with("IP") ? "/loopback" : "/other");
        QFile extensions(QString::fromStdString(stem + ".ext"));
        if (!extensions.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write " + stem + ".ext");
        extensions.write(QByteArray::fromStdString("subjectAltName=" + name));
        // Closing flushes the text to disk before openssl reads it below.
        extensions.close();
        run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=test-server"});
        run({"x509", "-req", "-in", stem + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
             dir + "/ca.key", "-CAcreateserial", "-out", stem + ".pem", "-days", "2", "-extfile",
             stem + ".ext"});
    }
}

QSslConfiguration TestTls::server(bool loopbackName) const {
    const QString stem = m_dir.path() + (loopbackName ? u"/loopback"_s : u"/other"_s);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // An unreadable certificate gives a null one here, while a missing key throws.
    config.setLocalCertificate(QSslCertificate::fromPath(stem + u".pem"_s).value(0));
    QFile key(stem + u".key"_s);
    if (!key.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the test server's key");
    config.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
    return config;
}

QSslConfiguration TestTls::trusting() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromPath(caFile()));
    return config;
}

QString TestTls::caFile() const {
    return m_dir.path() + u"/ca.pem"_s;
}

void TestTls::run(const std::vector<std::string>& arguments) {
    QStringList list;
    for (const auto& argument : arguments)
        list.push_back(QString::fromStdString(argument));
    QProcess openssl;
    openssl.start(u"openssl"_s, list);
    // A start failure, a crash, a non-zero exit and 30 seconds without an end all throw.
    if (!openssl.waitForFinished(30'000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + openssl.readAllStandardError().toStdString());
}

const TestTls& suiteTls() {
    // Should the constructor throw, the static stays unmade and the next call tries again.
    static const TestTls tls;
    return tls;
}

} // namespace testing_tls
