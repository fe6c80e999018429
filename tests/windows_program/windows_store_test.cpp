// The Windows program refuses a data folder it must not use, as on Linux: a runtime.lock that a
// second program holds, then a damaged sessions.json, are each named in its log while no pairing
// code is shown, the file is left as it was, and once both are mended its retry pairs a phone.
#include "tests/windows_program/wine_program_fixture.h"

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;

namespace {

class WindowsStoreTest : public testing_wine::WineProgramTest {
protected:
    // Waits until the program's log holds every one of `parts` after what an earlier wait found.
    bool logs(const std::vector<std::string>& parts) {
        return spinUntil(
            [&] {
                const std::string text = output().substr(m_seen);
                for (const std::string& part : parts) {
                    if (text.find(part) == std::string::npos)
                        return false;
                }
                m_seen = output().size();
                return true;
            },
            300s);
    }
    std::size_t m_seen = 0;
};

TEST_F(WindowsStoreTest, AHeldLockAndADamagedStoreAreRefusedUntilMended) {
    ASSERT_TRUE(QDir().mkpath(m_acceptance));
    const QString sessions = QDir(m_acceptance).filePath(QStringLiteral("sessions.json"));
    const QByteArray damaged = R"({"version":1,"agents":[{"id":"a"})";
    {
        QFile file(sessions);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    // A second program holds the lock, as a second copy of the program on this folder would.
    QProcess holder;
    holder.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl, sys\n"
                                 "held = open(sys.argv[1], 'a')\n"
                                 "fcntl.lockf(held, fcntl.LOCK_EX)\n"
                                 "print('held', flush=True)\n"
                                 "sys.stdin.read()\n"),
                  QDir(m_acceptance).filePath(QStringLiteral("runtime.lock"))});
    ASSERT_TRUE(spinUntil([&] { return holder.canReadLine(); }, 60s));
    ASSERT_EQ(holder.readLine().trimmed(), "held");

    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    start(display);
    ASSERT_TRUE(logs({"starting the desktop service failed", "runtime_home_in_use"})) << output();

    holder.closeWriteChannel();
    ASSERT_TRUE(spinUntil([&] { return holder.state() == QProcess::NotRunning; }, 60s));
    ASSERT_TRUE(logs({"starting the desktop service failed", "sessions.json",
                      "the JSON text ends early", "the file was left untouched"}))
        << output();
    // Refused, it has no pairing code to show.
    EXPECT_TRUE(testing_display::decodeQr(display.screenshot()).isEmpty());
    {
        QFile file(sessions);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), damaged);
    }

    ASSERT_TRUE(QFile::remove(sessions));
    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << output();
    const auto phone = phoneFor(code, "mended-phone");
    await(phone->pair(), 120s);
    const auto projects = request(*phone, "project.list.request", {{"preferCached", true}});
    EXPECT_TRUE(projects.contains("projects")) << projects;
}

} // namespace
