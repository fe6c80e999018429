#include "brismal/updates/update_client_transfer.h"

#include "brismal/updates/update_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace brismal {

UpdateTransfer::UpdateTransfer(QNetworkAccessManager& web, QNetworkRequest request,
                               platform::Milliseconds connectTimeout, qint64 pieceBytes)
    : m_pieceBytes(pieceBytes) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_reply = web.get(request);
    m_reply->setReadBufferSize(pieceBytes);
    const auto connected = [this] { m_connectTimer.reset(); };
    QObject::connect(m_reply, &QNetworkReply::encrypted, m_reply, connected);
    QObject::connect(m_reply, &QNetworkReply::requestSent, m_reply, connected);
    QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_reply, [this] {
        m_connectTimer.reset();
        changed();
    });
    QObject::connect(m_reply, &QNetworkReply::readyRead, m_reply, [this] { changed(); });
    QObject::connect(m_reply, &QNetworkReply::finished, m_reply, [this] {
        m_finished = true;
        m_connectTimer.reset();
        changed();
    });
    m_connectTimer = std::make_unique<platform::OneShotTimer>(connectTimeout, [this] {
        m_failure = "Connection timed out";
        m_reply->abort();
    });
}

UpdateTransfer::~UpdateTransfer() {
    m_connectTimer.reset();
    QObject::disconnect(m_reply, nullptr, nullptr, nullptr);
    m_reply->abort();
    delete m_reply;
}

void UpdateTransfer::changed() {
    m_change.complete();
    m_change = platform::Completion<void>();
}

void UpdateTransfer::abort() {
    if (!m_failure)
        m_failure = "Transfer aborted";
    m_reply->abort();
}

bool UpdateTransfer::headSeen() const {
    return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

void UpdateTransfer::fail(const std::string& text) {
    if (!m_failure)
        m_failure = text;
    m_connectTimer.reset();
    QObject::disconnect(m_reply, nullptr, nullptr, nullptr);
    m_reply->abort();
    throw UpdateWebError(*m_failure);
}

void UpdateTransfer::failFinished() {
    throw UpdateWebError(m_failure.value_or(m_reply->errorString().toStdString()));
}

QCoro::Task<TransferHead> UpdateTransfer::head(platform::Milliseconds limit) {
    while (!headSeen()) {
        if (m_finished)
            failFinished();
        const platform::Milliseconds left = limit - m_since.elapsed();
        if (left <= platform::Milliseconds::zero())
            fail("No answer in time");
        auto wait = platform::sleepFor(left, changes());
        co_await std::move(wait);
    }
    TransferHead head{.status =
                          m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()};
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        head.contentLength = length.toLongLong();
    co_return head;
}

QCoro::Task<std::optional<QByteArray>> UpdateTransfer::nextPiece(platform::Milliseconds limit) {
    bool waited = false;
    while (m_reply->bytesAvailable() == 0) {
        if (m_finished) {
            if (m_failure || m_reply->error() != QNetworkReply::NoError)
                failFinished();
            co_return std::nullopt;
        }
        // A wait that ran its whole length without a change is a stalled body.
        if (waited)
            fail("The transfer stalled");
        auto wait = platform::sleepFor(limit, changes());
        waited = co_await std::move(wait);
    }
    co_return m_reply->read(m_pieceBytes);
}

} // namespace brismal
