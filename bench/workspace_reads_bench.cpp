// The workspace reads of the runtime extensions against their floors, in one run:
//
// - the speech vocabulary of a workspace of 20,000 files holding 200 manifests (eight kinds in
//   each of the 25 folders the walk searches), against its floor: listing the folders the walk
//   lists, reading those 200 manifests and splitting their bytes into words with a plain
//   scanner (and against the bare reading of their bytes); the resident memory the first walk
//   adds; and, through the relay stand-in, the median answer to a second phone's
//   project.list.request while a first phone's vocabulary walks run;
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
#include <filesystem>
#include <functional>
#include <sstream>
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

// 25 searched folders (the root, 12 of its folders, named to sort before "packages", and 12
// under "packages"), each with the eight manifests; the rest of the 20,000 files lie below them
// where the walk never lists.
std::vector<QString> makeWorkspace(const QString& root) {
    std::vector<QString> folders{root};
    for (int i = 0; i < 12; ++i)
        folders.push_back(root + QStringLiteral("/lib%1").arg(i, 2, 10, QLatin1Char('0')));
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

// Reads the manifests' bytes; each is passed to `take` when given.
double readAll(const std::vector<QString>& paths,
               const std::function<void(const QByteArray&)>& take = {}) {
    const auto start = std::chrono::steady_clock::now();
    qint64 total = 0;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read a manifest");
        const QByteArray bytes = file.readAll();
        total += bytes.size();
        if (take)
            take(bytes);
    }
    if (total == 0)
        throw std::runtime_error("no manifest bytes");
    return secondsSince(start);
}

// The words of a text as a plain scanner splits it: runs of letters, digits, "_", "." and "-".
std::size_t countWords(const QByteArray& bytes) {
    std::size_t words = 0;
    bool inWord = false;
    for (const char c : bytes) {
        const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        words += part && !inWord ? 1 : 0;
        inWord = part;
    }
    return words;
}

// The work no walk can avoid: list the folders the walk lists (the root, "packages" and "apps"),
// read the manifests and split their bytes into words.
double wordsFloor(const QString& root, const std::vector<QString>& manifests, std::size_t& words) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t entries = 0;
    for (const QString& folder :
         {root, root + QStringLiteral("/packages"), root + QStringLiteral("/apps")}) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder.toStdString(), error), end;
             !error && it != end; it.increment(error))
            ++entries;
    }
    if (entries == 0)
        throw std::runtime_error("nothing listed");
    const double listed = secondsSince(start);
    words = 0;
    return listed +
           readAll(manifests, [&words](const QByteArray& bytes) { words += countWords(bytes); });
}

// The load average of the last minute, as the system reports it.
std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readAll().split(' ').front().toStdString();
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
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
    double bare = 1e9;
    double words = 1e9;
    std::size_t terms = 0;
    std::size_t scanned = 0;
    // The first walk of the process, whose memory the allocator then keeps for the later ones.
    long addedKiB = -1;
    for (int run = 0; run < runs; ++run) {
        bare = std::min(bare, readAll(manifests));
        floor = std::min(floor, wordsFloor(root, manifests, scanned));
        const long before = phone_link::residentKiB();
        const bool peakKnown = run == 0 && phone_link::resetPeakResident();
        auto start = std::chrono::steady_clock::now();
        terms = tolvane::extensions::speech::collectSpeechVocabularyNow(root).size();
        walk = std::min(walk, secondsSince(start));
        if (run == 0)
            addedKiB =
                (peakKnown ? phone_link::peakResidentKiB() : phone_link::residentKiB()) - before;
        start = std::chrono::steady_clock::now();
        std::size_t candidates = 0;
        for (const auto& [name, text] : texts)
            tolvane::extensions::speech::manifestTermsUtf8(
                name, text, [&candidates](std::string_view candidate, int) {
                    candidates += tolvane::extensions::speech::speechTermUtf8(candidate) ? 1 : 0;
                });
        words = std::min(words, secondsSince(start));
    }
    constexpr double aim = 3;
    std::printf("speech vocabulary, %d files, %zu manifests, %zu terms sent (best of %d; load "
                "%s):\n",
                workspaceFiles, manifests.size(), terms, runs, loadAverage().c_str());
    std::printf("  floor (list the 3 folders, read the manifests, split %zu words): %8.2f ms\n",
                scanned, floor * 1000);
    std::printf("  bare floor (read the manifests' bytes):                       %8.2f ms\n",
                bare * 1000);
    std::printf("  vocabulary (walk, checks, terms): %8.2f ms, %.2f x the floor (aim: at most "
                "%.0f, %s), %.2f x the bare floor\n",
                walk * 1000, walk / floor, aim, verdict(walk <= aim * floor), walk / bare);
    std::printf("    of which the words of the texts alone (in memory): %8.2f ms\n", words * 1000);
    if (addedKiB >= 0)
        std::printf("  resident memory added by the first walk: %ld KiB at most\n", addedKiB);
}

// The second phone's project list while the first phone's speech vocabulary walks run: the walk
// runs on a worker, so the desktop's loop must stay free for other phones.
void speechPhoneFigures(int runs, const QString& phonesProgram) {
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/big-workspace");
    makeWorkspace(root);
    const QString realRoot = QDir(root).canonicalPath();
    phone_link::ChildProcess child(phonesProgram);
    const std::string port = await(child.expect("port ", 30s), 30s).substr(5);
    auto desktop = await(workspace_reads::startDesktop(
                             dir.path() + QStringLiteral("/data"),
                             QUrl(QString::fromStdString("ws://127.0.0.1:" + port)), realRoot),
                         60s);
    const testing_phone::PhoneOffer offer =
        testing_phone::decodeOffer(await(desktop->pairingCode(), 20s));
    child.send(phone_link::pairCommand(offer));
    await(child.expect("paired", 30s), 30s);
    // A registered project matches the root key of its folder as its id.
    const std::string project = "codex-root:" + realRoot.toLower().toStdString();
    const int walks = std::max(20, runs * 10);
    child.send("speech " + phone_link::toHex(realRoot.toStdString()) + ' ' +
               phone_link::toHex(project) + ' ' + std::to_string(walks));
    const std::string listed = await(child.expect("listed ", 300s), 300s);
    std::istringstream figures(listed.substr(7));
    double listMedian = 0;
    double walkMedian = 0;
    std::size_t lists = 0;
    std::size_t terms = 0;
    figures >> listMedian >> lists >> walkMedian >> terms;
    if (!figures || terms == 0)
        throw std::runtime_error("unreadable figures: " + listed);
    constexpr double aimMs = 5;
    std::printf("speech vocabulary through the relay stand-in, %d walks asked by one phone (%zu "
                "terms each; load %s):\n",
                walks, terms, loadAverage().c_str());
    std::printf("  vocabulary answered at the phone in %8.2f ms (median)\n", walkMedian / 1000);
    std::printf("  a second phone's project.list.request meanwhile: %8.2f ms (median of %zu; aim: "
                "at most %.0f ms, %s)\n",
                listMedian / 1000, lists, aimMs, verdict(listMedian / 1000 <= aimMs));
    await(desktop->close(), 60s);
    await(child.quit(), 30s);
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
            if (only != QStringLiteral("files")) {
                speechFigures(runs);
                speechPhoneFigures(runs, phonesProgram);
            }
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
