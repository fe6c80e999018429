#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace testing_http {

// The headers of a request a stand-in received, in their order and with their names as sent.
using ReceivedHeaders = QList<QPair<QByteArray, QByteArray>>;

// The first header of that name, compared without case; empty when absent.
inline QByteArray headerValue(const ReceivedHeaders& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

} // namespace testing_http
