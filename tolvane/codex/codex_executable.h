#pragma once

#include "platform/file_system.h"
#include "tolvane/codex/codex_environment.h"
#include "tolvane/codex/codex_executable_layout.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace tolvane::codex {

// Where a candidate came from.
enum class CodexExecutableSource {
    configured, // the path named by PELVARO_CODEX_EXECUTABLE
    desktop,    // a per-version folder of OpenAI's Codex app
    standalone, // package managers, the search path, npm package folders
    bundled,    // the copy shipped beside this program
};

// "CodexExecutableSource.configured" and so on.
QString toString(CodexExecutableSource source);

struct CodexExecutableCandidate {
    QString path; // absolute, as found, before its links are resolved
    CodexExecutableSource source;

    bool operator==(const CodexExecutableCandidate&) const = default;
};

// The candidates of one discovery run, produced one at a time in search order; each executable
// (by its link-resolved path) comes at most once. The first call builds the list of places, with
// its folder listings; later places are checked only when asked for. File-system failures only
// shorten a step; any other failure ends the stream and is thrown by `next`.
class CodexCandidateStream {
public:
    CodexCandidateStream(CodexCandidateStream&&) noexcept;
    CodexCandidateStream& operator=(CodexCandidateStream&&) noexcept;
    ~CodexCandidateStream();

    // The next usable candidate, or none when the stream has ended.
    std::optional<CodexExecutableCandidate> next();

    struct State;

private:
    friend CodexCandidateStream discoverNativeCodexCandidates(bool, CodexEnvironment,
                                                              CodexSearchLayout,
                                                              const platform::FileSystem&);
    explicit CodexCandidateStream(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

// Discovery over `environment`. In desktop-only mode only the configured path and the Codex app's
// copies are produced. The file system must outlive the stream.
CodexCandidateStream
discoverNativeCodexCandidates(bool desktopOnly, CodexEnvironment environment,
                              CodexSearchLayout layout = hostCodexSearchLayout(),
                              const platform::FileSystem& fileSystem = platform::hostFileSystem());

// Whether `codex --version` printed a version of 0.154.0 or later ("codex-cli 0.154.0"; a
// pre-release of 0.154.0 itself is too old).
bool isSupportedCodexVersion(const std::optional<std::string>& output);

// A copy of Codex that the start passed over, kept so that the user learns why no Codex was
// found rather than only that none was.
struct CodexCandidateRefusal {
    enum class Reason {
        notNative,      // the configured path is missing or not a native executable
        noVersion,      // `--version` printed nothing, failed or did not end in time
        unknownVersion, // `--version` printed `found`, which is not a version
        tooOld,         // `--version` printed the version `found`, older than the minimum
        outOfTime,      // reached after the start's time for the search had run out
    };

    QString path;
    CodexExecutableSource source;
    Reason reason;
    QString found;

    bool operator==(const CodexCandidateRefusal&) const = default;
};

// The refusal of `candidate` whose `--version` printed `output` (none: no answer), which
// isSupportedCodexVersion rejected: the version without the program's name ("0.153.4",
// "0.154.0-beta"), or what it printed, trimmed and cut to 80 characters.
CodexCandidateRefusal refusalForVersion(const CodexExecutableCandidate& candidate,
                                        const std::optional<std::string>& output);

// One line for the log and the check tool: the path (and the variable that named it), what was
// found and what is needed.
QString describe(const CodexCandidateRefusal& refusal);

// The folder resources/codex beside the running program's executable; empty when that is not
// known (no application object).
QString defaultBundledCodexDirectory();

} // namespace tolvane::codex
