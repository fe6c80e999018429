#pragma once

#include <QSslConfiguration>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace testing_tls {

// A CA and two server certificates made with openssl for this run: one for 127.0.0.1, one for
// another name (other.test). Throws std::runtime_error when openssl fails.
class TestTls {
public:
    TestTls();

    // A server's configuration with the certificate for 127.0.0.1 or for the other name.
    QSslConfiguration server(bool loopbackName) const;

    // A client's configuration that trusts the test CA besides the system's; verification of the
    // certificate and the host name stays on.
    QSslConfiguration trusting() const;

    // The PEM file of the test CA alone, for a program told to trust it.
    QString caFile() const;

private:
    static void run(const std::vector<std::string>& arguments);

    QTemporaryDir m_dir;
};

// One CA for the whole test program, made when first asked for: making it costs several openssl
// runs.
const TestTls& suiteTls();

} // namespace testing_tls
