/*
 * Stands in for the activity source and the owner verifier with in-memory state that a test sets
 * beforehand. Setters fill rows that `rows` hands out as a copy until `close`, and `refresh`
 * counts itself, runs the hook, then may suspend until `releaseRefresh`.
 */
#include "testing/session_fakes/session_fakes.h"

#include <stdexcept>

namespace testing_support {

namespace json = platform::json;

void FakeActivitySource::setStatus(const std::string& threadId, json::object status) {
    m_rows[threadId] =
        json::object{{"threadId", threadId}, {"threadRuntimeStatus", std::move(status)}};
}

void FakeActivitySource::setRow(const std::string& threadId, json::object row) {
    m_rows[threadId] = std::move(row);
}

void FakeActivitySource::clear(const std::string& threadId) {
    m_rows.erase(threadId);
}

std::map<std::string, json::object> FakeActivitySource::rows() const {
    return m_closed ? std::map<std::string, json::object>{} : m_rows;
}

QCoro::Task<> FakeActivitySource::refresh() {
    ++m_refreshes;
    if (m_onRefresh)
        m_onRefresh(m_refreshes);
    // Numbers start at 1 after the increment, so the default 0 holds none.
    if (m_refreshes == m_heldNumber) {
        m_held.emplace();
        const platform::Future<void> released = m_held->future();
        co_await released;
    }
}

void FakeActivitySource::releaseRefresh() {
    // Emptied before completing, so a second release does nothing.
    if (auto held = std::exchange(m_held, std::nullopt))
        held->complete();
}

QCoro::Task<> FakeActivitySource::close() {
    // Set before the throw, so even a failed close leaves no rows.
    m_closed = true;
    if (auto failure = std::exchange(m_closeFailure, std::nullopt))
        throw std::runtime_error(*failure);
    co_return;
}

QCoro::Task<tolvane::codex::LegacyOwnerProof> FakeLegacyOwnerVerifier::verify(QString folder) {
    m_asked.push_back(folder);
    co_return tolvane::codex::LegacyOwnerProof{false, m_reason};
}

} // namespace testing_support
