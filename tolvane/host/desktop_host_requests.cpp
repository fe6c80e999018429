// The peer's receive queue, session envelopes, request limits, answers and encrypted sends.
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/desktop_host_log.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/peer_wire.h"
#include "tolvane/host/relay_socket.h"

#include "platform/async/detach.h"
#include "platform/base64.h"
#include "platform/text.h"
#include "platform/websocket_frames.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/session/runtime_exception.h"

namespace tolvane::host {

namespace json = platform::json;

namespace {

// Two places compare against this: envelope, to decide whether a request holds the receive queue,
// and dispatch, to recognise an upload whose answer comes later.
constexpr std::string_view uploadRequestType = "file.upload.request";

// The code that reaches the phone: the handler's own for the exception types that carry one,
// and a generic one for anything else, whose text stays on the desktop.
std::string errorCode(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found. The first matching handler
    // wins, so the types that carry a code stand before std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const session::RuntimeException& failure) {
        return failure.code();
    } catch (const extensions::ExtensionException& failure) {
        return failure.code();
    } catch (const codex::CodexRpcException& failure) {
        return failure.code();
    } catch (const std::exception& failure) {
        qCWarning(desktopHostLog) << "request failed:" << failure.what();
    } catch (...) {
        qCWarning(desktopHostLog) << "request failed";
    }
    return "remote_operation_failed";
}

json::object errorMessage(const std::string& requestId, std::string_view code) {
    json::object payload;
    payload["requestId"] = requestId;
    payload["code"] = code;
    json::object message;
    message["type"] = "rpc_error";
    message["payload"] = std::move(payload);
    return message;
}

// The handler's members go flat beside requestId, not under a key of their own. They are assigned
// after it, so a result member with that name would take its place.
json::object responseMessage(const std::string& requestId, json::object result) {
    json::object payload;
    payload.reserve(result.size() + 1);
    payload["requestId"] = requestId;
    for (auto& member : result)
        payload[member.key()] = std::move(member.value());
    json::object message;
    message["type"] = "rpc_response";
    message["payload"] = std::move(payload);
    return message;
}

// No request id is added here: the payload is the reply just as the handler gave it.
json::object uploadResponse(json::object reply) {
    json::object message;
    message["type"] = "file.upload.response";
    message["payload"] = std::move(reply);
    return message;
}

} // namespace

// ---- receive queue ---------------------------------------------------------------------------

void Peer::enqueue(PeerFrame frame) {
    if (m_closed)
        return;
    // The weight estimates the memory held. QString keeps UTF-16 at two bytes a unit, so a text of
    // 1,000 units weighs 2,000, while a binary frame of 1,000 bytes weighs 1,000. processQueued
    // gives back this same figure.
    const std::size_t weight = frame.binary ? static_cast<std::size_t>(frame.bytes.size())
                                            : 2 * static_cast<std::size_t>(frame.text.size());
    // The count includes the frame being worked on, because processQueued lowers it after receive
    // has ended. With 128 frames counted, one more closes the peer.
    ++m_queuedFrames;
    if (m_queuedFrames > peer_limits::maxQueuedFrames) {
        qCInfo(desktopHostLog) << "peer overflowed its receive queue";
        close();
        return;
    }
    if (m_queuedBytes + weight > peer_limits::maxQueuedBytes) {
        qCInfo(desktopHostLog) << "peer overflowed its receive queue's bytes";
        close();
        return;
    }
    m_queuedBytes += weight;
    // Reading stops above 1,048,576 bytes and starts again in processQueued at 262,144 or fewer.
    // The gap keeps the socket from being switched on and off around a single figure.
    if (m_queuedBytes > peer_limits::pauseReadingBytes && m_socket)
        m_socket->pauseReading();
    platform::detach(processQueued(std::move(frame), weight), desktopHostLog, "a phone's frame");
}

// Waits for the frame's turn on the receive chain, so that frames are handled one after another
// although each has its own detached task. The lambda refers to this coroutine's own parameter,
// which lives until the await has ended.
QCoro::Task<void> Peer::processQueued(PeerFrame frame, std::size_t weight) {
    auto guard = shared_from_this();
    bool failed = false;
    try {
        auto turn = m_receiveChain.run([this, &frame] { return receive(std::move(frame)); });
        co_await std::move(turn);
    } catch (const std::exception& error) {
        failed = true;
        qCInfo(desktopHostLog) << "peer frame failed:" << error.what();
    }
    if (failed)
        close();
    // Reached after success and after a caught failure alike, so the figures that enqueue added
    // are given back either way.
    --m_queuedFrames;
    m_queuedBytes -= weight;
    if (m_queuedBytes <= peer_limits::resumeReadingBytes && m_socket)
        m_socket->resumeReading();
}

// ---- uploads and requests --------------------------------------------------------------------

QCoro::Task<void> Peer::uploadFrame(std::string plaintext) {
    auto guard = shared_from_this();
    auto owner = this->owner();
    // The handler needs a client id, so an upload frame that arrives before the hello has set one
    // closes the peer.
    if (!owner || !owner->peerContext().onBinaryFrame || !m_clientId) {
        close();
        co_return;
    }
    // The handler is copied and the host let go before the wait, so a slow upload does not keep
    // the host alive through this reference.
    auto handler = owner->peerContext().onBinaryFrame;
    owner.reset();
    std::optional<json::object> reply;
    bool failed = false;
    try {
        auto handling = handler(std::move(plaintext), *m_clientId);
        reply = co_await std::move(handling);
    } catch (const std::exception& error) {
        failed = true;
        qCInfo(desktopHostLog) << "upload frame refused:" << error.what();
    }
    if (failed) {
        close();
        co_return;
    }
    if (reply)
        send(uploadResponse(std::move(*reply)));
}

QCoro::Task<void> Peer::envelope(json::object envelope, std::size_t plaintextBytes) {
    auto guard = shared_from_this();
    auto request = readSessionEnvelope(std::move(envelope));
    if (!request) {
        close();
        co_return;
    }
    std::optional<std::string> requestId = std::move(request->requestId);
    std::string requestType = std::move(request->type);
    json::object message = std::move(request->message);

    // This refusal and the next come before anything is counted, so they have nothing to give
    // back. They answer the one request and keep the connection; the checks further down close it.
    if (plaintextBytes > request->limit) {
        refuse(requestId, "request_too_large");
        co_return;
    }
    // With 60,000,000 bytes in flight, a request of 8,000,000 would make 68,000,000, above
    // 67,108,864, and is told request_busy. The phone can send it again once earlier requests have
    // ended.
    if (m_bytesInFlight + plaintextBytes > peer_limits::maxBytesInFlight) {
        refuse(requestId, "request_busy");
        co_return;
    }
    // The new list replaces the whole subscription instead of adding to it, and the message then
    // goes on to the handler like other requests.
    if (request->subscription) {
        if (!request->subscriptionIds) {
            close();
            co_return;
        }
        m_timelineSubscription = std::move(*request->subscriptionIds);
    }
    if (m_requestsInFlight >= peer_limits::maxRequestsInFlight) {
        qCInfo(desktopHostLog) << "peer exceeded its requests in flight";
        close();
        co_return;
    }
    // Answers are matched by request id alone, so two requests in flight under one id could not be
    // told apart. The id is free again once its dispatch ends.
    if (requestId) {
        if (m_requestIdsInFlight.contains(*requestId)) {
            qCInfo(desktopHostLog) << "peer reused a request id in flight";
            close();
            co_return;
        }
        m_requestIdsInFlight.insert(*requestId);
    }
    // Counted just before dispatch, whose Release takes the same amounts off again. An early
    // return placed between the two would leave the counts too high.
    ++m_requestsInFlight;
    m_bytesInFlight += plaintextBytes;

    // Read before requestType is moved into dispatch.
    const bool holdsQueue = requestType == uploadRequestType;
    auto dispatching =
        dispatch(std::move(requestType), std::move(message), requestId, plaintextBytes);
    // Uploads keep their frames in order behind the begin; everything else runs alongside.
    if (holdsQueue)
        co_await std::move(dispatching);
    else
        platform::detach(std::move(dispatching), desktopHostLog, "a phone's request");
}

QCoro::Task<void> Peer::dispatch(std::string type, json::object message,
                                 std::optional<std::string> requestId, std::size_t size) {
    auto guard = shared_from_this();
    // Gives the request's count, bytes and id back on each way out of the coroutine, exceptions
    // included. Declared after guard, it is destroyed first, so the peer still exists when it
    // runs.
    struct Release {
        Peer* peer;
        const std::optional<std::string>& requestId;
        std::size_t size;
        ~Release() {
            --peer->m_requestsInFlight;
            peer->m_bytesInFlight -= size;
            if (requestId)
                peer->m_requestIdsInFlight.erase(*requestId);
        }
    } release{this, requestId, size};

    // The device may have been revoked since its hello, so the authorization is asked for again
    // before the handler runs.
    if (!authorized()) {
        deny(std::string(device_access_codes::deviceRevoked));
        co_return;
    }
    auto owner = this->owner();
    if (!owner)
        co_return;
    auto handler = owner->peerContext().onRequest;
    owner.reset();
    // Kept now because type is moved into the handler below.
    const bool upload = type == uploadRequestType;

    std::optional<json::object> result;
    std::exception_ptr failure;
    try {
        auto handling = handler(std::move(type), std::move(message), *m_clientId);
        result = co_await std::move(handling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string code = errorCode(failure);
        if (requestId)
            send(errorMessage(*requestId, code));
        co_return;
    }
    // An upload marked pending gets no answer here: the handler of its binary frames returns the
    // reply later, and uploadFrame sends it. Only an explicit true holds the answer back.
    if (upload && platform::jsonBool(*result, "pending") == true)
        co_return;
    if (!requestId)
        co_return;
    // An answer too large for the wire becomes an error the phone can act on; the connection
    // and the phone's other requests stay.
    if (send(responseMessage(*requestId, std::move(*result)), Oversize::report) ==
        SendOutcome::tooLarge) {
        qCWarning(desktopHostLog) << "answer too large to send; answered response_too_large";
        send(errorMessage(*requestId, "response_too_large"));
    }
}

// A request without an id is dropped silently, as the phone could not match an error to it.
void Peer::refuse(const std::optional<std::string>& requestId, std::string_view code) {
    if (requestId)
        send(errorMessage(*requestId, code));
}

// ---- sending ---------------------------------------------------------------------------------

Peer::SendOutcome Peer::send(const json::object& message, Oversize oversize) {
    if (!maySend())
        return SendOutcome::skipped;
    return sendEncrypted(message, oversize);
}

Peer::SendOutcome Peer::send(json::object&& message, Oversize oversize) {
    if (!maySend())
        return SendOutcome::skipped;
    return sendEncrypted(std::move(message), oversize);
}

// A peer that is closed or has not finished its setup just skips the message; one whose
// authorization has lapsed is also denied. As this runs for each send, a device revoked during a
// request gets the denial instead of the answer.
bool Peer::maySend() {
    if (m_closed || !m_box || !m_clientId)
        return false;
    if (!authorized()) {
        deny(std::string(device_access_codes::deviceRevoked));
        return false;
    }
    return true;
}

Peer::SendOutcome Peer::sendEncrypted(const json::object& message, Oversize oversize) {
    // Authorization is not looked at here; callers that need the check go through send.
    if (m_closed || !m_box || !m_socket)
        return SendOutcome::skipped;
    std::optional<std::string> plaintext = envelopeText(message);
    if (!plaintext)
        return SendOutcome::failed;
    return sealAndWrite(std::move(*plaintext), oversize);
}

Peer::SendOutcome Peer::sendEncrypted(json::object&& message, Oversize oversize) {
    if (m_closed || !m_box || !m_socket)
        return SendOutcome::skipped;
    std::optional<std::string> plaintext = envelopeText(message);
    // Written out, the message goes before its frame is made: a large answer is held twice at
    // most, never three times.
    message = json::object();
    if (!plaintext)
        return SendOutcome::failed;
    return sealAndWrite(std::move(*plaintext), oversize);
}

// Puts the message text between a fixed head of 28 bytes and a closing brace: a message of 100
// bytes makes an envelope of 129. A failure closes the peer here, so callers just report it.
std::optional<std::string> Peer::envelopeText(const json::object& message) {
    try {
        constexpr std::string_view head = R"({"type":"session","message":)";
        std::string plaintext;
        // Written once into room for all of it: a large answer is not moved as it grows.
        // The room left over takes the escapes of a few short texts.
        plaintext.reserve(head.size() + platform::jsonMinimumLength(message) + 1 + 256);
        plaintext = head;
        platform::appendJson(plaintext, message);
        plaintext.push_back('}');
        return plaintext;
    } catch (const std::exception& error) {
        qCWarning(desktopHostLog) << "encrypted send failed:" << error.what();
        close();
        return std::nullopt;
    }
}

Peer::SendOutcome Peer::sealAndWrite(std::string plaintext, Oversize oversize) {
    try {
        // The envelope is measured before sealing, so an oversized one costs no encryption.
        bool tooLarge = plaintext.size() > peer_limits::maxOutgoingEnvelope;
        // Sealed straight into the payload that the socket frames where it lies: a large answer
        // is written once more only into the socket.
        QByteArray frame;
        if (!tooLarge) {
            const std::size_t sealed = PeerBox::overheadBytes + plaintext.size();
            if (m_binaryCiphertext) {
                frame = platform::websocket::framePayload(qsizetype(sealed));
                m_box->sealInto(frame.data(), plaintext);
            } else {
                // Text mode needs the sealed bytes first and their base64 after, four characters
                // for three bytes: 3,000 sealed bytes become 4,000 characters.
                std::string box(sealed, '\0');
                m_box->sealInto(box.data(), plaintext);
                frame = platform::websocket::framePayload(
                    qsizetype(platform::base64EncodedLength(sealed)));
                platform::base64EncodeTo(frame.data(), box);
            }
            // Frees the plaintext before the frame goes to the socket. The frame is then measured
            // too, because base64 can pass its limit when the envelope did not: 25,165,824 bytes
            // alone encode to 33,554,432 characters, above 33,554,418.
            plaintext = std::string();
            tooLarge = std::size_t(frame.size()) > peer_limits::maxOutgoingFrame;
        }
        // Nothing has been written at this point, so with Oversize::report the channel stays
        // usable and dispatch can send a short error instead.
        if (tooLarge) {
            if (oversize == Oversize::close) {
                qCWarning(desktopHostLog) << "outgoing message too large; closing the peer";
                close();
            }
            return SendOutcome::tooLarge;
        }
        const bool written = m_binaryCiphertext ? m_socket->sendBinary(std::move(frame))
                                                : m_socket->sendAsciiText(std::move(frame));
        if (!written) {
            close();
            return SendOutcome::failed;
        }
        return SendOutcome::sent;
    } catch (const std::exception& error) {
        qCWarning(desktopHostLog) << "encrypted send failed:" << error.what();
        close();
        return SendOutcome::failed;
    }
}

} // namespace tolvane::host
