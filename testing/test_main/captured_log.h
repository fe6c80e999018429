/*
 * Collects log messages by replacing Qt's process-wide message handler while an object lives. The
 * handler is a static function, so it finds the object through the static pointer `current`; one
 * mutex guards that pointer and the lines. Objects must not overlap, as there is a single pointer
 * and the destructor clears it.
 */
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testing_support {

// Every message logged, from any thread, while it lives, each as "<category>: <message>".
class CapturedLog {
public:
    CapturedLog() {
        const QMutexLocker lock(&mutex());
        current() = this;
        m_previous = qInstallMessageHandler(&CapturedLog::handle);
    }
    ~CapturedLog() {
        // The handler goes first; a thread still inside `handle` then either appends before the
        // pointer is cleared or finds null.
        qInstallMessageHandler(m_previous);
        const QMutexLocker lock(&mutex());
        current() = nullptr;
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    QString text() const { return lines().join(QLatin1Char('\n')); }
    // Returns a copy, so callers can walk it while other threads log.
    QStringList lines() const {
        const QMutexLocker lock(&mutex());
        return m_lines;
    }
    // The lines that hold every one of `parts`.
    QStringList linesWith(const QStringList& parts) const {
        // Empty `parts` match each line.
        QStringList found;
        for (const QString& line : lines()) {
            bool all = true;
            for (const QString& part : parts)
                all = all && line.contains(part);
            if (all)
                found.append(line);
        }
        return found;
    }

private:
    static QMutex& mutex() {
        static QMutex instance;
        return instance;
    }
    static CapturedLog*& current() {
        static CapturedLog* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
        const QMutexLocker lock(&mutex());
        // Messages are not passed on to the previous handler.
        if (current())
            current()->m_lines.append(QString::fromUtf8(context.category ? context.category : "") +
                                      QStringLiteral(": ") + message);
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

} // namespace testing_support
