// The workspace reads of the runtime extensions against their floors, in one run:
//
// - the speech vocabulary of a workspace of 20,000 files holding 200 manifests (eight kinds in
//   each of the 25 folders the walk searches), against reading those 200 manifests' bytes alone;
// - 8 MiB of workspace files read by a phone through the relay stand-in, the desktop host, the
//   session service and the extensions (four files of 2 MiB, the most one read serves), against
//   the wire's own work in the same run (workspace_reads_files.cpp).
//
// The relay stand-in and the phone run in a child process (workspace_reads_phones), as they run
// on other machines in use; this process holds the desktop, whose CPU time during the reads is
// printed too. Build with RelWithDebInfo or Release for figures worth comparing.
//
//   workspace_reads_bench [--runs N] [--only speech|files] [--phones-program PATH]
#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "bench/workspace_reads_files.h"
#include "platform/random.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/desktop/desktop_harness.h"
#include "testing/phone/phone_sim.h"
#include "testing/test_main/await.h"
#include "tolvane/extensions/speech/manifest_terms.h"
#include "tolvane/extensions/speech/speech_term.h"
#include "tolvane/extensions/speech/speech_vocabulary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testing_support::await;
namespace json = platform::json;

namespace {

constexpr int workspaceFiles = 20'000;
constexpr int searchedFolders = 25;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the workspace");
}

QByteArray manifest(std::string_view kind, int folder) {
    const QByteArray n = QByteArray::number(folder);
    QByteArray deps;
    for (int i = 0; i < 40; ++i)
        deps += "lib" + n + "x" + QByteArray::number(i) + "\n";
    if (kind == "package.json" || kind == "composer.json") {
        QByteArray body = R"({"name":"pkg)" + n + R"(","dependencies":{)";
        for (int i = 0; i < 40; ++i)
            body +=
                (i ? "," : "") + QByteArray("\"dep") + n + "x" + QByteArray::number(i) + "\":\"1\"";
        return body + "}}";
    }
    if (kind == "pubspec.yaml")
        return "name: app" + n + "\ndependencies:\n" +
               deps.replace("lib", "  lib").replace("\n", ":\n");
    if (kind == "requirements.txt" || kind == "go.mod")
        return kind == "go.mod" ? "module example.com/mod" + n + "\n" : deps;
    if (kind == "README.md")
        return "Uses `tool" + n + "` and `helper" + n + "`.\n";
    return "[package]\nname = \"crate" + n + "\"\n[dependencies]\n" +
           deps.replace("\n", " = \"1\"\n");
}

// 25 searched folders (the root, 12 of its folders, 12 under "packages"), each with the eight
// manifests; the rest of the 20,000 files lie below them where the walk never lists.
std::vector<QString> makeWorkspace(const QString& root) {
    std::vector<QString> folders{root};
    for (int i = 0; i < 12; ++i)
        folders.push_back(root + QStringLiteral("/part%1").arg(i, 2, 10, QLatin1Char('0')));
    for (int i = 0; i < 12; ++i)
        folders.push_back(root + QStringLiteral("/packages/pkg%1").arg(i, 2, 10, QLatin1Char('0')));
    std::vector<QString> manifests;
    for (int f = 0; f < searchedFolders; ++f) {
        for (std::string_view kind : tolvane::extensions::speech::manifestNames) {
            const QString path = folders[f] + u'/' + QString::fromLatin1(kind.data(), kind.size());
            write(path, manifest(kind, f));
            manifests.push_back(path);
        }
    }
    const int fillers = workspaceFiles - int(manifests.size());
    for (int i = 0; i < fillers; ++i)
        write(folders[i % searchedFolders] + QStringLiteral("/src/m%1/f%2.txt").arg(i % 40).arg(i),
              "filler");
    return manifests;
}

double readAll(const std::vector<QString>& paths) {
    const auto start = std::chrono::steady_clock::now();
    qint64 total = 0;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read a manifest");
        total += file.readAll().size();
    }
    if (total == 0)
        throw std::runtime_error("no manifest bytes");
    return secondsSince(start);
}

void speechFigures(int runs) {
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/big-workspace");
    const std::vector<QString> manifests = makeWorkspace(root);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const QString& path : manifests) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read a manifest");
        texts.emplace_back(QFileInfo(path).fileName().toStdString(), file.readAll().toStdString());
    }
    double walk = 1e9;
    double floor = 1e9;
    double words = 1e9;
    std::size_t terms = 0;
    for (int run = 0; run < runs; ++run) {
        floor = std::min(floor, readAll(manifests));
        auto start = std::chrono::steady_clock::now();
        terms = tolvane::extensions::speech::collectSpeechVocabularyNow(root).size();
        walk = std::min(walk, secondsSince(start));
        start = std::chrono::steady_clock::now();
        std::size_t candidates = 0;
        for (const auto& [name, text] : texts)
            tolvane::extensions::speech::manifestTerms(
                name, text, [&candidates](const QString& candidate, int) {
                    candidates += tolvane::extensions::speech::speechTerm(candidate) ? 1 : 0;
                });
        words = std::min(words, secondsSince(start));
    }
    std::printf("speech vocabulary, %d files, %zu manifests, %zu terms sent (best of %d):\n",
                workspaceFiles, manifests.size(), terms, runs);
    std::printf("  floor (read the manifests' bytes):  %8.2f ms\n", floor * 1000);
    std::printf("  vocabulary (walk, checks, terms):   %8.2f ms, %.2f x the floor (aim: 2)\n",
                walk * 1000, walk / floor);
    std::printf("    of which the words of the texts alone (in memory): %8.2f ms\n", words * 1000);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    QString only;
    QString phonesProgram = QStringLiteral(WORKSPACE_READS_PHONES_PROGRAM);
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QStringLiteral("--runs"))
            runs = std::max(1, arguments[i + 1].toInt());
        else if (arguments[i] == QStringLiteral("--only"))
            only = arguments[i + 1];
        else if (arguments[i] == QStringLiteral("--phones-program"))
            phonesProgram = arguments[i + 1];
    }
    if (arguments.size() % 2 != 0 ||
        !(only.isEmpty() || only == QStringLiteral("speech") || only == QStringLiteral("files"))) {
        std::fprintf(stderr, "usage: workspace_reads_bench [--runs N] [--only speech|files] "
                             "[--phones-program PATH]\n");
        return 2;
    }
    int status = 0;
    QTimer::singleShot(0, [&] {
        try {
            if (only != QStringLiteral("files"))
                speechFigures(runs);
            if (only != QStringLiteral("speech"))
                workspace_reads::fileFigures(runs, phonesProgram);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "workspace_reads_bench: %s\n", error.what());
            status = 1;
        }
        QCoreApplication::exit(status);
    });
    return QCoreApplication::exec();
}
