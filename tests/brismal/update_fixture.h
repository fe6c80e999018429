#pragma once

#include "brismal/updates/desktop_updates.h"
#include "platform/json.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"
#include "testing/update_service/update_service_standin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brismal_tests {

using namespace std::chrono_literals;

inline testing_tls::TestTls& updateTls() {
    static testing_tls::TestTls made;
    return made;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// One entry of a zip archive made for a test; `link` makes it a symbolic link to `content`.
struct ZipEntry {
    std::string name;
    std::string content;
    int mode = 0644;
    bool link = false;
};

// A zip archive of exactly these entries, written by Python's zipfile (which writes any name,
// ".." included, as a hostile archive would).
inline QByteArray zipOf(const std::vector<ZipEntry>& entries) {
    platform::json::array list;
    for (const ZipEntry& entry : entries)
        list.push_back(platform::json::object{{"name", entry.name},
                                              {"content", entry.content},
                                              {"mode", entry.mode},
                                              {"link", entry.link}});
    const char* script = R"(
import io, json, stat, sys, zipfile
out = io.BytesIO()
with zipfile.ZipFile(out, "w") as archive:
    for entry in json.loads(sys.stdin.read()):
        info = zipfile.ZipInfo(entry["name"])
        kind = stat.S_IFLNK if entry["link"] else stat.S_IFREG
        info.external_attr = (kind | entry["mode"]) << 16
        archive.writestr(info, entry["content"])
sys.stdout.buffer.write(out.getvalue())
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script)});
    python.write(QByteArray::fromStdString(platform::dumpJson(list)));
    python.closeWriteChannel();
    if (!python.waitForFinished(30'000) || python.exitCode() != 0)
        throw std::runtime_error("python could not write the zip: " +
                                 python.readAllStandardError().toStdString());
    return python.readAllStandardOutput();
}

// A process that stands in for the running application, for the helper to wait on.
class StandInApplication {
public:
    StandInApplication() {
        m_process.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        if (!m_process.waitForStarted())
            throw std::runtime_error("cannot start sleep");
    }
    ~StandInApplication() { quit(); }
    qint64 pid() const { return m_process.processId(); }
    void quit() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

// Whether a process of that id still runs (a zombie waiting to be reaped does not).
inline bool processRuns(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) != "Z";
}

} // namespace brismal_tests
