#pragma once

#include "testing/fake_codex/fake_codex_output.h"
#include "testing/fake_codex/fake_codex_proxy.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_codex {

// `app-server --stdio`: reads standard input line by line on the event loop and answers as the
// scenario's rules say; as `app-server proxy` (`proxy` true) it speaks WebSocket instead, one
// message a text frame, and plays the app-server behind the socket itself. See README.md for the
// scenario format.
class AppServer : public QObject {
public:
    explicit AppServer(boost::json::object scenario, bool proxy = false);

    // Runs the start behaviour, then listens on standard input.
    void start();

private:
    struct Incoming {
        std::optional<boost::json::value> id;
        std::string method;
        boost::json::value params;
    };
    struct Held {
        const boost::json::array* actions;
        Incoming message;
    };

    void onReadable();
    void onEndOfInput();
    void onUpgrade(const QByteArray& answer);
    void handleLine(const QByteArray& line);
    void handleMessage(const boost::json::object& object);
    const boost::json::object* matchRule(const std::string& method, int occurrence) const;
    void runRule(const boost::json::object& rule, std::size_t ruleIndex, Incoming message);
    // Runs `actions`; what they emit before their first delay goes into `now`.
    void runActions(const boost::json::array& actions, const Incoming& message, Batch& now);
    void applyAction(const boost::json::object& action, const Incoming& message, Batch& batch);
    void answer(const Incoming& message, const char* key, boost::json::value value,
                const boost::json::object& action, Batch& batch);
    void writeDefault(const Incoming& message, Batch& batch);
    boost::json::value initializeResult() const;

    boost::json::object m_scenario;
    const boost::json::object* m_start = nullptr;
    const boost::json::array* m_rules = nullptr;
    bool m_echo = false;
    int m_recordFd = -1;
    int m_trafficFd = -1;
    std::unique_ptr<Output> m_output;
    std::unique_ptr<ProxyFraming> m_proxy;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_buffer;
    qsizetype m_scanned = 0;
    std::map<std::string, int> m_seen;
    std::map<std::size_t, std::vector<Held>> m_held;
};

} // namespace fake_codex
