#pragma once

// What the benchmarks' child programs share about their phones: hex fields on the command
// channel, the phone that a "pair" command names, and the main of a child that holds one phone.
#include "bench/phone_link_support.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"

#include <QCoreApplication>

#include <sodium.h>

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
#include <functional>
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

// One command line of a child that holds one phone, with the relay stand-in and that phone.
using PhoneCommand = std::function<QCoro::Task<void>(
    testing_relay::RelayStandIn*, std::unique_ptr<testing_phone::PhoneSimulator>&,
    const std::string&)>;

// The main of a child program that serves one phone's commands over a relay stand-in that keeps
// nothing of the frames it forwards.
inline int runPhoneChild(int argc, char** argv, const char* name, PhoneCommand command,
                         std::chrono::milliseconds commandTimeout) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    testing_relay::RelayStandIn relay(
        {.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0});
    std::unique_ptr<testing_phone::PhoneSimulator> phone;
    auto serve = [&phone, &command](testing_relay::RelayStandIn* relay, LineQueue*,
                                    const std::string& line) {
        return command(relay, phone, line);
    };
    return runChild(app, name, relay, serve, commandTimeout);
}

} // namespace phone_link
