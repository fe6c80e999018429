#pragma once

#include "platform/async/completion.h"
#include "tolvane/codex/legacy_owner_verifier.h"
#include "tolvane/codex/native_activity_source.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Activity of other Codex clients as a test sets it.
class FakeActivitySource : public tolvane::codex::NativeActivitySource {
public:
    // Marks a thread as driven by another client with this runtime status.
    void setStatus(const std::string& threadId, platform::json::object status);
    // Puts a whole activity row under the thread id, as the observer would publish it.
    void setRow(const std::string& threadId, platform::json::object row);
    void clear(const std::string& threadId);
    // Runs at the start of every refresh, so that a test can change the rows between two
    // refreshes of one request.
    void onRefresh(std::function<void(int refresh)> hook) { m_onRefresh = std::move(hook); }
    // The refresh of this number (1 for the first) waits until `releaseRefresh`.
    void holdRefresh(int number) { m_heldNumber = number; }
    bool refreshHeld() const { return m_held.has_value(); }
    void releaseRefresh();
    void setReady(bool ready) { m_ready = ready; }
    void setError(std::optional<std::string> error) { m_error = std::move(error); }

    // The next close fails with this, after marking the source closed.
    void failClose(std::string why) { m_closeFailure = std::move(why); }

    int refreshCount() const { return m_refreshes; }
    bool isClosed() const { return m_closed; }

    std::map<std::string, platform::json::object> rows() const override;
    bool ready() const override { return m_ready && !m_closed; }
    std::optional<std::string> error() const override { return m_error; }
    QCoro::Task<> refresh() override;
    QCoro::Task<> close() override;

private:
    std::map<std::string, platform::json::object> m_rows;
    std::function<void(int)> m_onRefresh;
    std::optional<platform::Completion<void>> m_held;
    int m_heldNumber = 0;
    std::optional<std::string> m_error;
    std::optional<std::string> m_closeFailure;
    bool m_ready = true;
    bool m_closed = false;
    int m_refreshes = 0;
};

// Answers every legacy folder with the reason a test chose, and logs the folders asked about.
class FakeLegacyOwnerVerifier : public tolvane::codex::LegacyOwnerVerifier {
public:
    void setReason(std::string reason) { m_reason = std::move(reason); }
    const std::vector<QString>& asked() const { return m_asked; }

    QCoro::Task<tolvane::codex::LegacyOwnerProof> verify(QString legacyFolder) override;

private:
    std::string m_reason = "legacy_owner_confirmation_required";
    std::vector<QString> m_asked;
};

} // namespace testing_support
