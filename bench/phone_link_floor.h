#pragma once

#include "platform/json.h"

#include <QCoroTask>

#include <cstddef>
#include <string>
#include <vector>

namespace phone_link {

// The request the link benchmark measures, as the phone sends it inside its session envelope.
platform::json::object projectListRequest(const std::string& requestId);

// CPU time, per request, of the work no desktop can avoid for one project list answered from
// memory, done in this process one request after another: open the phone's box, parse the
// envelope, answer the given project records, serialise and seal the answer, and write it as
// one binary frame through Qt's WebSocket on loopback to a reader in this process.
struct FloorFigures {
    // Everything above, in microseconds.
    double totalMicros = 0;
    // The same without the frame: open, parse, answer, serialise, seal.
    double computeMicros = 0;
    std::size_t requestBytes = 0;
    std::size_t answerBytes = 0;
};

// Throws when the loopback pair cannot be made or a frame does not arrive in time.
QCoro::Task<FloorFigures> measureFloor(std::vector<platform::json::object> projects, int requests);

} // namespace phone_link
