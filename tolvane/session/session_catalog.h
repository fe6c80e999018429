#pragma once

#include "platform/async/shared_by_key.h"
#include "platform/json.h"

#include <QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane::session {

class SessionService;

// The Codex sessions that were not started here: the threads other Codex clients on this
// desktop run now ("codex-local-running"), which it imports as agents once seen running and gone
// idle, and the recent threads of the project folders a phone names ("codex-local-recent").
class SessionCatalog {
public:
    using Map = platform::json::object;

    // Threads listed per page of thread/list, and the most distinct cursors of one listing.
    static constexpr std::int64_t pageLimit = 100;
    static constexpr std::size_t maxCursors = 1000;
    static constexpr std::size_t maxCursorUnits = 8192;
    static constexpr std::size_t maxQueryUnits = 65'536;

    explicit SessionCatalog(SessionService& service);
    ~SessionCatalog();
    SessionCatalog(const SessionCatalog&) = delete;
    SessionCatalog& operator=(const SessionCatalog&) = delete;

    // The running catalog {catalogVersion, projects, entries, imports, warnings}. Fails when the
    // legacy owner checks or the save of changed titles fail; everything else is a warning.
    QCoro::Task<Map> nativeCatalog();
    // The recent catalog {recentVersion, entries, warnings}. Fails with invalid_query for a query
    // that is not text of at most 65,536 units holding an object with a `projects` list.
    QCoro::Task<Map> recentNativeSessions(Map message);
    // The recent threads of one root folder, at most `limit`, leaving out `excluded`. Fails with
    // codex_invalid_catalog and invalid_cursor; Codex failures pass through.
    QCoro::Task<platform::json::array> recentNativeProject(QString root, std::int64_t limit,
                                                           std::set<std::string> excluded);

    // Forgets every marker (the service's close).
    void clear() { m_markers.clear(); }

private:
    struct Pass;

    void titlePassChanges(const std::map<std::string, Map>& rows,
                          std::vector<std::string>& changed);
    QCoro::Task<> titlePass(std::map<std::string, Map> rows);
    QCoro::Task<std::optional<Map>> runningEntry(Map row, std::string threadId,
                                                 std::shared_ptr<Pass> pass);
    QCoro::Task<> importStep(std::string threadId, std::string marker, std::shared_ptr<Pass> pass);
    QCoro::Task<std::optional<Map>> importThread(std::string threadId, Map row);
    void settleLegacyAgent(const std::string& threadId, const char* status);

    SessionService& m_service;
    // Thread id → source client ":" continuity of the run in which a catalog saw it running.
    std::map<std::string, std::string> m_markers;
    // One automatic import per thread at a time, whatever the number of catalogs that see it.
    platform::SharedByKey<std::string, std::optional<Map>> m_imports;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::session
