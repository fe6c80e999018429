/*
 * Gives the store tests a private folder, raw access to the files in it and a way to turn a failed
 * future into a comparable string. Tests write or read bytes directly, beside the store, so they
 * check what is really on disk. A typical failure check chains codeOf(failureOf(store.load())).
 */
#pragma once

#include "platform/json.h"
#include "testing/test_main/await.h"
#include "tolvane/session/session_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace session_store_testing {

namespace json = platform::json;
using tolvane::session::SessionStore;
using tolvane::session::SessionStoreOptions;

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A failed ASSERT returns from this helper only; the calling test runs on, marked as failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    // An unreadable or missing file gives the same empty result as an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline QByteArray bytesOf(const std::string& text) {
    // The explicit size keeps zero bytes inside the text.
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The failure of a future that must fail; fails the test when it succeeds.
inline std::exception_ptr failureOf(platform::Future<void> future) {
    try {
        testing_support::await(future);
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "the operation succeeded";
    return nullptr;
}

// The code of a CodedError, or a marker naming what else it was.
inline std::string codeOf(std::exception_ptr error) {
    // Accepts the null that failureOf returns after an unexpected success, so the two can be
    // chained.
    if (!error)
        return "<none>";
    try {
        std::rethrow_exception(error);
    } catch (const platform::CodedError& failure) {
        return failure.code();
    } catch (const std::exception& failure) {
        // The prefix keeps a plain exception's message from being mistaken for a code.
        return std::string("<uncoded> ") + failure.what();
    }
}

class SessionStoreTest : public ::testing::Test {
protected:
    QString folder() const { return m_folder.path(); }
    QString sessionsPath() const {
        return QDir(folder()).filePath(QStringLiteral("sessions.json"));
    }
    QString pendingPath() const {
        return QDir(folder()).filePath(QStringLiteral("sessions.json.pending"));
    }

    void writeSessions(const QByteArray& bytes) { writeBytes(sessionsPath(), bytes); }
    QByteArray sessions() const { return readBytes(sessionsPath()); }
    json::object sessionsObject() const {
        QByteArray bytes = sessions();
        return platform::parseJsonObject(std::string_view(bytes.constData(), bytes.size()));
    }

    // Closes a store before the test ends, so that its lock never leaks into the next test.
    static void closeQuietly(SessionStore& store) {
        // A failed close is ignored, as this is cleanup and not the subject of the test.
        try {
            testing_support::await(store.close());
        } catch (...) {
        }
    }

private:
    QTemporaryDir m_folder;
};

} // namespace session_store_testing
