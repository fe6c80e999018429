#pragma once

// What the benchmarks and their child programs share about the phones: hex fields on the command
// channel, the "pair" command and the phone it names, and the main of a child that holds one
// phone and serves its pairing and one verb of its own.
#include "bench/phone_link_support.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"

#include <QCoreApplication>

#include <sodium.h>

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace phone_link {

inline std::string fromHex(const std::string& text) {
    return QByteArray::fromHex(QByteArray::fromStdString(text)).toStdString();
}

inline std::string toHex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// "pair SERVER KEY TOKEN", the line that hands a child the desktop's offer.
inline std::string pairCommand(const testing_phone::PhoneOffer& offer) {
    return "pair " + toHex(offer.serverId) + ' ' + toHex(offer.desktopPublicKey) + ' ' +
           toHex(offer.pairingToken.value_or(std::string()));
}

// The phone of "pair SERVER KEY TOKEN" (the desktop's offer, each field in hex), paired through
// the relay at `relayEndpoint` without TLS.
inline QCoro::Task<std::unique_ptr<testing_phone::PhoneSimulator>>
pairFromCommand(std::string line, std::string relayEndpoint, std::chrono::milliseconds timeout) {
    std::istringstream words(line);
    std::string verb, server, key, token;
    words >> verb >> server >> key >> token;
    if (verb != "pair" || server.empty() || key.empty())
        throw std::runtime_error("bad pair command");
    testing_phone::PhoneOffer offer{fromHex(server), fromHex(key), std::nullopt, relayEndpoint,
                                    false};
    if (!token.empty())
        offer.pairingToken = fromHex(token);
    testing_phone::PhoneOptions options;
    options.timeout = timeout;
    auto phone = std::make_unique<testing_phone::PhoneSimulator>(offer, options);
    auto pairing = phone->pair();
    co_await std::move(pairing);
    co_return phone;
}

// What a child does with its paired phone for one command line of its verb.
using PhoneAction =
    std::function<QCoro::Task<void>(testing_phone::PhoneSimulator*, const std::string&)>;

// The verbs a child serves besides "pair", each with its action.
using PhoneActions = std::map<std::string, PhoneAction>;

// One command of a child that holds one phone: "pair ..." pairs it and says "paired CLIENT" (the
// phone's client id, in hex); "VERB ..." runs the verb's action with the paired phone and then
// empties the stand-in's log, which would otherwise grow by every run's frames.
inline QCoro::Task<void> servePhoneCommand(testing_relay::RelayStandIn* relay,
                                           std::unique_ptr<testing_phone::PhoneSimulator>* phone,
                                           const PhoneActions* actions,
                                           std::chrono::milliseconds phoneTimeout,
                                           std::string line) {
    const auto action = actions->find(line.substr(0, line.find(' ')));
    if (line.starts_with("pair ")) {
        auto pairing = pairFromCommand(line, relay->endpoint(), phoneTimeout);
        *phone = co_await std::move(pairing);
        say("paired " + toHex((*phone)->clientId()));
    } else if (action != actions->end() && line.size() > action->first.size() && *phone) {
        auto acting = action->second(phone->get(), line);
        co_await std::move(acting);
        relay->clearLog();
    } else {
        throw std::runtime_error("unexpected command");
    }
}

// The main of a child program that pairs one phone over a relay stand-in that keeps nothing of
// the frames it forwards, and serves the command lines of each verb of `actions`.
inline int runPhoneChild(int argc, char** argv, const char* name, PhoneActions actions,
                         std::chrono::milliseconds commandTimeout,
                         std::chrono::milliseconds phoneTimeout) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    testing_relay::RelayStandIn relay(
        {.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0});
    std::unique_ptr<testing_phone::PhoneSimulator> phone;
    auto serve = [&](testing_relay::RelayStandIn* relay, LineQueue*, const std::string& line) {
        return servePhoneCommand(relay, &phone, &actions, phoneTimeout, line);
    };
    return runChild(app, name, relay, serve, commandTimeout);
}

// The same for a child of one verb.
inline int runPhoneChild(int argc, char** argv, const char* name, std::string verb,
                         PhoneAction action, std::chrono::milliseconds commandTimeout,
                         std::chrono::milliseconds phoneTimeout) {
    return runPhoneChild(argc, argv, name, PhoneActions{{std::move(verb), std::move(action)}},
                         commandTimeout, phoneTimeout);
}

} // namespace phone_link
