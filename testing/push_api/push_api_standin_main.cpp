// push-api-standin [--ca-file FILE]
//
// A loopback HTTPS push API for trying the desktop runner by hand: makes a test CA and a
// certificate for 127.0.0.1, listens on a free port, prints its origin (https://127.0.0.1:PORT)
// on a line of its own and answers every request {"status":"ready"} until it is stopped. With
// --ca-file, the CA's PEM file is copied there, for the runner's --push-ca. Each request it
// receives is printed as one line: its path and the members that say what it was for (reason,
// server id, agent id), never the registration's secret, token or proof.
#include "testing/push_api/push_api_standin.h"
#include "testing/test_tls/ca_file_option.h"
#include "testing/test_tls/test_tls.h"

#include "platform/json.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <iostream>

namespace {

// The request line printed for a person: what a push was for, without its credentials.
std::string describe(const testing_push_api::PushApiRequest& request) {
    std::string line = request.method.toStdString() + " " + request.path.toStdString();
    try {
        const platform::json::object body = platform::parseJsonObject(request.body.toStdString());
        for (const char* member : {"reason", "serverId", "agentId", "environment"})
            if (const auto* text = platform::jsonString(body, member))
                line += ' ' + std::string(member) + '=' + std::string(*text);
    } catch (const std::exception&) {
        line += " (a body that is not a JSON object)";
    }
    return line;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<QString> caCopy =
        testing_tls::caFileOption(app.arguments().mid(1), "push-api-standin");
    if (!caCopy)
        return 2;
    const testing_tls::TestTls tls;
    testing_push_api::PushApiStandIn api(tls.server(true));
    if (!testing_tls::copyCaFile(tls, *caCopy, "push-api-standin"))
        return 1;
    std::cout << api.endpoints().origin() << std::endl;

    std::size_t printed = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (; printed < api.requests().size(); ++printed)
            std::cout << describe(api.requests()[printed]) << std::endl;
    });
    poll.start(100);
    return QCoreApplication::exec();
}
