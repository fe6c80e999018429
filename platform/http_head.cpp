/*
 * Turns the text of an answer's head into the few facts that frame its body. The first line must
 * pass as a status line before any header is looked at; the later lines are then scanned for the
 * two headers that matter here. Lines are cut at the line feed, and trimming takes off the
 * carriage return.
 */
#include "platform/http_head.h"

#include <QList>

#include <algorithm>

namespace platform {

std::optional<HttpHead> parseHttpHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
        return std::nullopt;
    const QByteArray& code = statusLine[1];
    // toInt alone would take a sign or spaces, which no status has.
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    HttpHead parsed{.status = code.toInt(), .contentLength = std::nullopt, .chunked = false};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Without a colon the index is -1, and at 0 the name would be empty; both kinds of line
        // are passed over.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0)
                return std::nullopt;
            parsed.contentLength = length;
        } else if (name == "transfer-encoding") {
            parsed.chunked = value.toLower().contains("chunked");
        }
    }
    return parsed;
}

} // namespace platform
