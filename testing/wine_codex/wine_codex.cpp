/*
 * Prepares a machine so that the Windows Codex CLI can run under Wine: a prefix made by a script,
 * an environment pointing at it, and a Codex home with the extra files it needs.
 */
#include "testing/wine_codex/wine_codex.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QUuid>

namespace testing_wine {

QString windowsPath(const QString& path) {
    // On Unix toNativeSeparators leaves slashes alone, so the replace does the work: "/tmp/a"
    // becomes "Z:\tmp\a". The path must be absolute, since "Z:a" is relative to the drive's
    // current folder.
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path).replace(u'/', u'\\');
}

bool preparePrefix(const QString& prefix, QString& failure) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(PELVARO_WINE_PREFIX_SCRIPT), {prefix});
    // A new prefix takes Wine a while to set up on a busy machine.
    const bool done = script.waitForFinished(600000);
    // A script that cannot start and one that outlasts the ten minutes both give false here.
    if (done && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0)
        return true;
    failure = QStringLiteral("prepare-prefix failed: ") + QString::fromLocal8Bit(script.readAll());
    return false;
}

QProcessEnvironment wineEnvironment(const QString& prefix) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefix);
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    return environment;
}

bool prepareWindowsCodexHome(const testing_support::CodexHome& home) {
    QFile config(home.configPath());
    if (!config.open(QIODevice::Append))
        return false;
    // Call this once per home: TOML forbids a second [windows] table.
    config.write("\n[windows]\nsandbox = \"unelevated\"\n");
    config.close();
    QSaveFile id(QDir(home.path()).filePath(QStringLiteral("installation_id")));
    if (!id.open(QIODevice::WriteOnly))
        return false;
    id.write(QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());
    // The id file appears under its name only with this commit, which also reports an earlier
    // failed write.
    return id.commit();
}

QString codexTargetFolder(const QString& nodeModules) {
    return QDir(nodeModules)
        .filePath(QStringLiteral("@openai/codex-win32-x64/vendor/x86_64-pc-windows-msvc"));
}

} // namespace testing_wine
