#pragma once

#include "platform/async/completion.h"
#include "platform/async/timing.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>

#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace brismal {

struct TransferHead {
    int status = 0;
    std::optional<qint64> contentLength = std::nullopt;
};

// One GET read piece by piece: the web client fetches no further ahead than one piece, so the
// body flows only as fast as it is taken. Every wait has a limit; a time-out aborts the exchange
// and fails with UpdateWebError. Belongs to the coroutine that made it.
class UpdateTransfer {
public:
    UpdateTransfer(QNetworkAccessManager& web, QNetworkRequest request,
                   platform::Milliseconds connectTimeout, qint64 pieceBytes);
    ~UpdateTransfer();
    UpdateTransfer(const UpdateTransfer&) = delete;
    UpdateTransfer& operator=(const UpdateTransfer&) = delete;

    // The status and content length, within `limit` of the request.
    QCoro::Task<TransferHead> head(platform::Milliseconds limit);
    // The next bytes of the body (at most a piece), none once it has ended; `limit` bounds the
    // wait for them.
    QCoro::Task<std::optional<QByteArray>> nextPiece(platform::Milliseconds limit);
    // Ends the exchange at once; a wait in progress fails.
    void abort();

private:
    bool headSeen() const;
    [[noreturn]] void fail(const std::string& text);
    [[noreturn]] void failFinished();
    platform::Future<void> changes() const { return m_change.future(); }
    void changed();

    QNetworkReply* m_reply;
    qint64 m_pieceBytes;
    bool m_finished = false;
    std::optional<std::string> m_failure;
    platform::Completion<void> m_change;
    std::unique_ptr<platform::OneShotTimer> m_connectTimer;
    platform::Stopwatch m_since;
};

} // namespace brismal
