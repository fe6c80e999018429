// A web answer from outside: for images (first byte even) the bytes of an HTTP/1.1 answer as they
// come off the connection, cut into pieces and perhaps ended by the server; for push (first byte
// odd) the status and body of the push API's answer. The second byte picks the body limit.
#include "platform/json.h"
#include "tolvane/extensions/images/https_answer.h"
#include "tolvane/extensions/push/push_transport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace images = tolvane::extensions::images;

void readImageAnswer(std::uint8_t flags, qint64 maxBody, QByteArrayView stream) {
    const bool head = (flags & 2) != 0;
    const bool wanted = (flags & 4) != 0;
    const bool ends = (flags & 8) != 0;
    const qsizetype piece = 1 + (flags >> 4) * 61;
    std::optional<qint64> declared;
    images::HttpsAnswerReader reader({.maxBody = maxBody,
                                      .headRequest = head,
                                      .wantsBody = [&](int, std::optional<qint64> length) {
                                          declared = length;
                                          return wanted;
                                      }});
    try {
        for (qsizetype at = 0; at < stream.size() && !reader.done(); at += piece)
            reader.consume(stream.sliced(at, std::min(piece, stream.size() - at)));
        if (ends)
            reader.end({});
    } catch (const images::HttpsExchangeError&) {
        return;
    }
    if (!reader.done())
        return;
    const images::HttpsResponse response = reader.take();
    // Never more than the limit is kept, nor more than the answer said it holds.
    if (response.body.size() > maxBody || response.body.size() > stream.size() ||
        (response.declaredLength && response.body.size() > *response.declaredLength) ||
        (declared && declared != response.declaredLength))
        std::abort();
}

void readPushAnswer(QByteArrayView input, qint64 maxBytes) {
    if (input.size() < 2)
        return;
    const std::uint8_t flags = std::uint8_t(input[0]);
    const images::HttpsResponse received{.status =
                                             100 + (std::uint8_t(input[1]) * 2 + (flags >> 7)),
                                         .declaredLength = {},
                                         .body = input.sliced(2).toByteArray(),
                                         .overLimit = (flags & 2) != 0};
    const boost::json::object answer =
        tolvane::extensions::push::readPushAnswer(received, maxBytes);
    const boost::json::string* status = platform::jsonString(answer, "status");
    if (!status || answer.size() > 2)
        std::abort();
    if (const boost::json::string* enrollment = platform::jsonString(answer, "enrollment")) {
        if (enrollment->size() != 64 || received.status < 200 || received.status > 299)
            std::abort();
    } else if (answer.size() != 1) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const qint64 maxBody = qint64(data[1]) * 64;
    const QByteArrayView rest(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    if ((data[0] & 1) == 0)
        readImageAnswer(data[0], maxBody, rest);
    else
        readPushAnswer(rest, maxBody + 64);
    return 0;
}
