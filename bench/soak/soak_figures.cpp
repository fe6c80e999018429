/*
 * Samples a process and its descendants from Linux's /proc and measures files and folders, then
 * prints such figures as one table row a minute and judges the whole series against bounds.
 * `checkBounds` takes the minutes in order and compares them with a baseline minute, given as an
 * index into the series and not as a minute number. Memory is carried in KiB and file sizes in
 * bytes, so `mib()` takes KiB while `kib()` takes bytes; mixing them up puts a figure out by a
 * factor of 1024.
 */
#include "bench/soak/soak_figures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

namespace soak {

namespace {

// In KiB like the figures they are added to, so 24 MiB and 8 MiB. The file bounds further down are
// in bytes.
constexpr std::int64_t rssSlackKiB = 24 * 1024;
constexpr std::int64_t anonSlackKiB = 8 * 1024;
// The memory an acknowledged send adds until its agent's caps are full: its receipt (0.5 KiB),
// its turn's final state and attention (0.4 KiB) and its part of sessions.json's text kept for
// the next save (0.2 KiB), 1.1 KiB of blocks as heaptrack counted them at minute 8 of a run,
// and the allocator's headers and rounding of such small blocks on top.
constexpr std::int64_t capWorthPerSendBytes = 1792;
constexpr std::int64_t descriptorSlack = 8;
constexpr std::int64_t threadSlack = 4;
// A send's receipt or a creation's record, with the agent's changed fields around it.
constexpr std::int64_t bytesPerRecord = 1024;
constexpr std::int64_t fileSlack = 4096;
constexpr std::int64_t pushSlack = 2048;
// A fixed limit of 1 MiB on the folder's size, unlike the slacks, which are added to a baseline or
// to an allowed growth.
constexpr std::int64_t uploadsCeiling = 1 << 20;
constexpr std::int64_t dataSlack = 64 * 1024;

// Finds the line starting with `key` and returns its first number: "VmRSS:   123456 kB" gives
// 123456, and the unit is dropped. The key includes its colon so that it cannot match a longer
// name. Gives -1 when there is no such line.
std::int64_t statusValue(const QByteArray& status, const QByteArray& key) {
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Takes bytes: 1792 becomes "1.8".
std::string kib(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(bytes) / 1024.0);
    return text;
}

// Takes KiB, not bytes: 24576 becomes "24.0".
std::string mib(std::int64_t kibibytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(kibibytes) / 1024.0);
    return text;
}

// The largest value of `figure` from `baseline` on.
std::int64_t peak(const std::vector<MinuteFigures>& minutes, std::size_t baseline,
                  const std::function<std::int64_t(const MinuteFigures&)>& figure) {
    // Needs `baseline` to be a valid index; `checkBounds` sees to that by returning early on an
    // empty series and clamping the index.
    std::int64_t most = figure(minutes[baseline]);
    for (std::size_t i = baseline; i < minutes.size(); ++i)
        most = std::max(most, figure(minutes[i]));
    return most;
}

// Bounds the peak from the baseline on, so a single minute over the limit fails even if the figure
// falls back later. With 40 threads at the baseline and a slack of 4, a peak of 44 holds and 45
// does not. `slack` has to be in the unit `figure` returns; `show` only formats the two for the
// text.
BoundResult ceilingOver(const std::vector<MinuteFigures>& minutes, std::size_t baseline,
                        std::string name, std::int64_t slack,
                        const std::function<std::int64_t(const MinuteFigures&)>& figure,
                        const std::function<std::string(std::int64_t)>& show,
                        const std::string& unit) {
    const std::int64_t start = figure(minutes[baseline]);
    const std::int64_t most = peak(minutes, baseline, figure);
    return {std::move(name),
            "<= minute " + std::to_string(minutes[baseline].minute) + " (" + show(start) + ") + " +
                show(slack) + " " + unit,
            "peak " + show(most) + " " + unit, most <= start + slack};
}

// The desktop's own memory is flat but for what its per-agent caps take while they fill, and
// for the threads it reads whole: at every minute it may exceed the baseline by the slack, the
// caps' worth filled since and the growth of the longest thread. A timeline or an image
// describe holds its agent's thread once while it reads it (the phone's window is cut from the
// whole), and two agents' reads may overlap; a Codex rollout keeps each message about twice, so
// the longest rollout's growth stands for those two reads.
BoundResult anonymousMemory(const std::vector<MinuteFigures>& minutes, std::size_t baseline) {
    const MinuteFigures& base = minutes[baseline];
    // Multiplies before dividing, since 1792 / 1024 alone would round down to 1: 1000 sends are
    // worth 1750 KiB.
    const auto capsKiB = [](std::int64_t sends) { return sends * capWorthPerSendBytes / 1024; };
    // Floored at zero, so a longest rollout that has become shorter than at the baseline does not
    // lower the allowance.
    const auto threadsKiB = [&base](const MinuteFigures& f) {
        return std::max<std::int64_t>(f.longestRolloutBytes - base.longestRolloutBytes, 0) / 1024;
    };
    bool held = true;
    // Starts at the lowest value because the excess is negative while the bound holds. Starting at
    // zero would lose the margin, which is printed below as `-worst`.
    std::int64_t worst = std::numeric_limits<std::int64_t>::min();
    std::int64_t most = base.anonPeakKiB;
    for (std::size_t i = baseline; i < minutes.size(); ++i) {
        const MinuteFigures& f = minutes[i];
        // With a baseline of 102400 KiB, 1000 capped sends since and a rollout 2 MiB longer, a
        // minute may reach 102400 + 8192 + 1750 + 2048 = 114390 KiB. The allowance is worked out
        // for each minute from that minute's own counts, so early growth cannot lean on sends made
        // later.
        const std::int64_t allowed = base.anonPeakKiB + anonSlackKiB +
                                     capsKiB(f.cappedSends - base.cappedSends) + threadsKiB(f);
        worst = std::max(worst, f.anonPeakKiB - allowed);
        most = std::max(most, f.anonPeakKiB);
        held = held && f.anonPeakKiB <= allowed;
    }
    const MinuteFigures& last = minutes.back();
    const std::int64_t full = last.agents * sendsKeptPerAgent;
    return {"anonymous resident memory (each minute's peak)",
            "<= minute " + std::to_string(base.minute) + " (" + mib(base.anonPeakKiB) + ") + " +
                mib(anonSlackKiB) + " MiB + " + kib(capWorthPerSendBytes) +
                " KiB per acknowledged send while its agent keeps fewer than " +
                std::to_string(sendsKeptPerAgent) + " + the longest Codex rollout's growth",
            "peak " + mib(most) + " MiB, " + mib(-worst) +
                " MiB of margin at the closest minute; caps filled " +
                std::to_string(last.cappedSends) + " of " + std::to_string(full) + " sends (" +
                mib(capsKiB(last.cappedSends)) + " of " + mib(capsKiB(full)) + " MiB), " +
                mib(capsKiB(last.cappedSends - base.cappedSends)) + " MiB of it since minute " +
                std::to_string(base.minute) + "; the longest rollout grew by " +
                mib(threadsKiB(last)) + " MiB to " + mib(last.longestRolloutBytes / 1024) + " MiB",
            held};
}

} // namespace

// Gives nothing when the status file cannot be opened, as when the process has already ended. A
// field the file lacks comes back as -1.
std::optional<ProcessFigures> readProcess(pid_t pid) {
    const QString root = QStringLiteral("/proc/%1").arg(pid);
    QFile status(root + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = status.readAll();
    ProcessFigures figures;
    figures.rssKiB = statusValue(text, "VmRSS:");
    figures.anonKiB = statusValue(text, "RssAnon:");
    figures.threads = statusValue(text, "Threads:");
    const QDir descriptors(root + QStringLiteral("/fd"));
    // Entries in `fd` are links, and those of sockets and pipes lead to no real path.
    // `QDir::System` is needed to have such links listed; without it they would be left out of the
    // count.
    figures.descriptors =
        descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    return figures;
}

// Adds up all descendants, calling itself for each child. The kernel lists children under the
// thread that created them, so every thread of the process is visited, not just the main one.
ChildFigures readChildren(pid_t pid) {
    ChildFigures figures;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks + u'/' + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            // The list ends with a space, so the last piece is empty and converts to 0; the check
            // below drops it.
            const pid_t childPid = pid_t(child.trimmed().toLongLong());
            if (childPid <= 0)
                continue;
            // A child may end between being listed and being read; it is then left out of the
            // count.
            if (const auto process = readProcess(childPid)) {
                ++figures.processes;
                figures.rssKiB += process->rssKiB;
            }
            const ChildFigures grandchildren = readChildren(childPid);
            figures.processes += grandchildren.processes;
            figures.rssKiB += grandchildren.rssKiB;
        }
    }
    return figures;
}

// Counts regular files at any depth, hidden ones too. Links are skipped so that the size of
// something outside the folder is not added, and a folder that does not exist gives zeros.
FolderFigures readFolder(const QString& path) {
    FolderFigures figures;
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        const QFileInfo info = files.fileInfo();
        if (info.isSymLink())
            continue;
        figures.bytes += info.size();
        ++figures.files;
    }
    return figures;
}

// Gives 0 for a path that is missing or is a folder, so a file not yet written counts as empty.
std::int64_t fileBytes(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

// Hidden files are not considered here, unlike in `readFolder`. Gives 0 when no file is found.
std::int64_t largestFileBytes(const QString& path) {
    std::int64_t largest = 0;
    QDirIterator files(path, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        largest = std::max<std::int64_t>(largest, files.fileInfo().size());
    }
    return largest;
}

// The columns have to stay in the order and roughly the widths of the format in `minuteLine`;
// change the two together.
std::string minuteHeader() {
    return "minute  rss_MiB  anon_MiB(peak)  fds  threads  sessions_KiB  push_KiB  "
           "uploads_KiB(files)  data_KiB(files)  answered  excused  failed  children(MiB)  "
           "rollout_KiB";
}

std::string minuteLine(const MinuteFigures& f) {
    char line[256];
    // The casts are there because `%lld` needs a `long long`, which `std::int64_t` need not be.
    // The strings behind the `c_str()` calls live until the call has returned. A row longer than
    // the buffer would be cut short, not overrun it.
    std::snprintf(
        line, sizeof line,
        "%6d  %7s  %8s(%s)  %3lld  %7lld  %12s  %8s  %12s(%lld)  %9s(%lld)  %8lld  %7lld  %6lld  "
        "%lld(%s)  %11s",
        f.minute, mib(f.desktop.rssKiB).c_str(), mib(f.desktop.anonKiB).c_str(),
        mib(f.anonPeakKiB).c_str(), (long long)f.desktop.descriptors, (long long)f.desktop.threads,
        kib(f.sessionsBytes).c_str(), kib(f.pushBytes).c_str(), kib(f.uploads.bytes).c_str(),
        (long long)f.uploads.files, kib(f.data.bytes).c_str(), (long long)f.data.files,
        (long long)f.requests.answered, (long long)f.requests.excused, (long long)f.requests.failed,
        (long long)f.children.processes, mib(f.children.rssKiB).c_str(),
        kib(f.longestRolloutBytes).c_str());
    return line;
}

// Returns one result for each bound, held or not, so that a report can show them all. An empty
// series gives no results.
std::vector<BoundResult> checkBounds(const std::vector<MinuteFigures>& minutes,
                                     std::size_t baseline) {
    std::vector<BoundResult> results;
    if (minutes.empty())
        return results;
    // A run shorter than the baseline is judged from its last minute: five minutes with a baseline
    // of 10 use index 4. That minute is then compared with itself, so the growth bounds hold
    // trivially.
    baseline = std::min(baseline, minutes.size() - 1);
    const MinuteFigures& base = minutes[baseline];
    const auto count = [](std::int64_t n) { return std::to_string(n); };
    const auto inKiB = [](std::int64_t bytes) { return kib(bytes); };
    results.push_back(ceilingOver(
        minutes, baseline, "resident memory", rssSlackKiB,
        [](const MinuteFigures& f) { return f.desktop.rssKiB; }, mib, "MiB"));
    results.push_back(anonymousMemory(minutes, baseline));
    results.push_back(ceilingOver(
        minutes, baseline, "open descriptors", descriptorSlack,
        [](const MinuteFigures& f) { return f.desktop.descriptors; }, count, ""));
    results.push_back(ceilingOver(
        minutes, baseline, "threads", threadSlack,
        [](const MinuteFigures& f) { return f.desktop.threads; }, count, ""));
    results.push_back(ceilingOver(
        minutes, baseline, "push-subscriptions.json", pushSlack,
        [](const MinuteFigures& f) { return f.pushBytes; }, inKiB, "KiB"));

    // sessions.json keeps a record of every acknowledged send and creation, up to its bounds:
    // what it may grow by is what those records take, and no more.
    bool sessionsHeld = true;
    bool dataHeld = true;
    // These start at zero, so the text reports an excess of 0.0 while a bound holds, not the
    // margin left.
    std::int64_t worstSessions = 0;
    std::int64_t worstData = 0;
    for (std::size_t i = baseline; i < minutes.size(); ++i) {
        const MinuteFigures& f = minutes[i];
        // 200 records since the baseline allow 200 * 1024 + 4096 = 208896 bytes, or 204 KiB. Size
        // and record count are taken from the same minute.
        const std::int64_t allowed =
            (f.durableRecords - base.durableRecords) * bytesPerRecord + fileSlack;
        const std::int64_t grown = f.sessionsBytes - base.sessionsBytes;
        worstSessions = std::max(worstSessions, grown - allowed);
        sessionsHeld = sessionsHeld && grown <= allowed;
        // Uses what `sessions.json` really grew by, not what it was allowed, so an overgrown one
        // fails its own bound and not this one too. If it grew by 100 KiB and the push file by
        // nothing, the folder may grow by 100 + 1024 + 64 = 1188 KiB. A `sessions.json` that
        // shrank does not lower the allowance.
        const std::int64_t dataAllowed = std::max<std::int64_t>(grown, 0) +
                                         (f.pushBytes - base.pushBytes) + uploadsCeiling +
                                         dataSlack;
        const std::int64_t dataGrown = f.data.bytes - base.data.bytes;
        worstData = std::max(worstData, dataGrown - dataAllowed);
        dataHeld = dataHeld && dataGrown <= dataAllowed;
    }
    const MinuteFigures& last = minutes.back();
    results.push_back({"sessions.json",
                       "growth <= " + kib(bytesPerRecord) + " KiB per acknowledged send or " +
                           "creation + " + kib(fileSlack) + " KiB",
                       kib(last.sessionsBytes - base.sessionsBytes) + " KiB for " +
                           std::to_string(last.durableRecords - base.durableRecords) +
                           " records (worst excess " + kib(worstSessions) + " KiB)",
                       sessionsHeld});
    // An absolute limit, so uploads already there at the baseline count in full; minutes before
    // the baseline are not looked at.
    const std::int64_t uploadsPeak =
        peak(minutes, baseline, [](const MinuteFigures& f) { return f.uploads.bytes; });
    results.push_back({"uploads folder", "<= " + kib(uploadsCeiling) + " KiB at every minute",
                       "peak " + kib(uploadsPeak) + " KiB", uploadsPeak <= uploadsCeiling});
    results.push_back(
        {"data folder",
         "growth <= sessions.json's + push file's + uploads' ceiling + " + kib(dataSlack) + " KiB",
         kib(last.data.bytes - base.data.bytes) + " KiB (worst excess " + kib(worstData) + " KiB)",
         dataHeld});
    // Judged from the last minute alone, whatever the baseline, so it relies on the request counts
    // running on through the whole run.
    results.push_back({"requests failed", "0 not excused by a relay drop or a revocation",
                       std::to_string(last.requests.failed) + " failed, " +
                           std::to_string(last.requests.excused) + " excused, " +
                           std::to_string(last.requests.answered) + " answered",
                       last.requests.failed == 0});
    return results;
}

} // namespace soak
