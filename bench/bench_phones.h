#pragma once

// What the benchmarks' child programs share about their phones: hex fields on the command
// channel and the phone that a "pair" command names.
#include "testing/phone/phone_sim.h"

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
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

} // namespace phone_link
