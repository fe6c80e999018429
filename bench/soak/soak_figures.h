#pragma once

// What the soak measures of the desktop process each minute, and the bounds it holds them to.
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace soak {

// Resident memory, open descriptors and threads of one process, from /proc.
struct ProcessFigures {
    std::int64_t rssKiB = 0;
    // The part of it that is the process's own memory (heap, stacks), not pages of its files.
    std::int64_t anonKiB = 0;
    std::int64_t descriptors = 0;
    std::int64_t threads = 0;
};

// Nothing when the process is gone.
std::optional<ProcessFigures> readProcess(pid_t pid);

// The processes `pid` started (Codex and what Codex runs) and their resident memory together:
// reported beside the desktop's own figures, not held to a bound.
struct ChildFigures {
    std::int64_t processes = 0;
    std::int64_t rssKiB = 0;
};
ChildFigures readChildren(pid_t pid);

// The bytes of every regular file under `path` (0 when it is missing), and the file count.
struct FolderFigures {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
};
FolderFigures readFolder(const QString& path);
// The size of one file; 0 when it is missing.
std::int64_t fileBytes(const QString& path);
// The size of the largest regular file under `path`; 0 when there is none.
std::int64_t largestFileBytes(const QString& path);

// The requests of one minute or of the whole run.
struct RequestCounts {
    std::int64_t answered = 0;
    // Failed while the relay was down or the phone was being revoked: what a phone must expect.
    std::int64_t excused = 0;
    // Failed when nothing excused it.
    std::int64_t failed = 0;
};

struct MinuteFigures {
    int minute = 0;
    ProcessFigures desktop;
    // The highest anonymous resident memory of the desktop seen in the minute, read once a second:
    // what the desktop holds all through the minute, not only at its mark.
    std::int64_t anonPeakKiB = 0;
    ChildFigures children;
    std::int64_t sessionsBytes = 0;
    std::int64_t pushBytes = 0;
    FolderFigures uploads;
    FolderFigures data;
    // Cumulative at the minute's end.
    RequestCounts requests;
    // Acknowledged sends and creations so far: sessions.json keeps a record of each.
    std::int64_t durableRecords = 0;
    // Acknowledged sends so far, each agent's counted up to the desktop's per-agent caps: the
    // settled receipts and the memories of ended turns it keeps stop growing there.
    std::int64_t cappedSends = 0;
    // The agents so far: the caps' worth in all.
    std::int64_t agents = 0;
    // The largest of Codex's rollout files: what Codex keeps of the longest agent thread.
    std::int64_t longestRolloutBytes = 0;
};

// What the desktop keeps of each agent's latest sends and turns (receipts, final states,
// attentions sent).
inline constexpr std::int64_t sendsKeptPerAgent = 256;

std::string minuteHeader();
std::string minuteLine(const MinuteFigures& figures);

// One bound of the summary, checked over the minutes from the baseline minute on.
struct BoundResult {
    std::string figure;
    std::string bound;
    std::string seen;
    bool held = false;
};

// The bounds a run is held to, measured from the figures of `baseline` (a minute index into
// `minutes`).
std::vector<BoundResult> checkBounds(const std::vector<MinuteFigures>& minutes,
                                     std::size_t baseline);

} // namespace soak
