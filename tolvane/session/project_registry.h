#pragma once

#include "platform/async/completion.h"
#include "platform/async/shared_task.h"
#include "platform/json.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::session {

class SessionService;

// The project folders of the session service, kept in the store's projects, with discovery from
// Codex's project catalog and the filtered, paged agent list.
class ProjectRegistry {
public:
    using Map = platform::json::object;

    explicit ProjectRegistry(SessionService& service);

    // Registers a folder (links resolved) and gives the live record. Fails with invalid_project.
    Map& registerProject(const QString& folder, const std::optional<std::string>& displayName);
    // Registers, saves when the registry changed, and gives a copy of the record.
    QCoro::Task<Map> registerAndPersist(QString folder);
    // Saves the store when the registry changed since the last save made here.
    QCoro::Task<> persist();
    // One shared registration run over Codex's project catalog; never fails.
    platform::Future<void> discover();
    // Copies of all project records, in registration order.
    std::vector<Map> records() const;

    // "project.list.request".
    QCoro::Task<Map> listProjects(Map message);
    // "fetch_agent_history_request": computed at once. Fails with invalid_cursor.
    Map listAgents(const Map& message);

    // Waits for the discovery in flight, if any.
    QCoro::Task<> settle();
    // Codex's project catalog, all pages; callers that overlap share one read.
    QCoro::Task<platform::json::array> readCatalog();

private:
    QCoro::Task<> refresh();

    SessionService& m_service;
    platform::SharedOperation<void> m_discovery;
    platform::SharedOperation<platform::json::array> m_catalogRead;
    std::int64_t m_revision = 0;
    std::int64_t m_savedRevision = 0;
    // Resolved folder → project id: every discovery registers every root again, and the id's
    // hash is the dearest part of that. Bounded; emptied when full.
    std::unordered_map<QString, std::string> m_projectIds;
};

// The path key of a folder by the host's rules: absolute, normalised, and lower-cased where the
// host's file system ignores case. Projects are identified by it.
std::string pathKey(const QString& path);

// "project:" and the first 24 hex digits of the SHA-256 of the path key.
std::string projectIdFor(const QString& resolvedPath);

} // namespace tolvane::session
