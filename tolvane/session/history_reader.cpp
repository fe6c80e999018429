// The history reader's life and the thread reads behind every view of a Codex thread.
#include "tolvane/session/history_reader.h"

#include "marquell/history_content.h"
#include "marquell/session_titles.h"
#include "platform/async/shared_task.h"
#include "platform/text.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/session/history_reader_support.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QString>

namespace tolvane::session {

namespace json = platform::json;
using namespace history_support;
using Map = HistoryReader::Map;

namespace {

Map metadataParams(const std::string& threadId) {
    return {{"threadId", threadId}, {"includeTurns", false}};
}

// Carries an empty turns list, not a missing key, so that it can be walked like a thread that was
// read.
SharedThread forgottenThread(const std::string& threadId) {
    return std::make_shared<const Map>(Map{{"id", threadId}, {"turns", json::array()}});
}

} // namespace

HistoryReader::HistoryReader(SessionService& service)
    : m_service(service) {}

HistoryReader::~HistoryReader() {
    *m_alive = false;
}

QCoro::Task<SharedThread> HistoryReader::readThreadForAgent(std::string agentId) {
    co_await m_service.start();
    // An id with the native prefix names its thread directly and is read without an agent record.
    // With no record to show that the thread never had a turn, a thread Codex forgot stays a
    // failure on this path.
    if (agentId.starts_with(nativePrefix)) {
        auto read = readNativeThread(agentId.substr(nativePrefix.size()));
        co_return co_await std::move(read);
    }
    const std::string threadId = SessionService::threadId(m_service.agent(agentId));
    try {
        auto read = readNativeThread(threadId);
        SharedThread thread = co_await std::move(read);
        co_return thread;
    } catch (const codex::CodexRpcException& error) {
        // The record is fetched again because the agent may have changed or gone while the read
        // was suspended.
        if (!codexForgotThread(error, m_service.agent(agentId)))
            throw;
    }
    // Codex forgot a thread that never had a turn: there was nothing in it.
    co_return forgottenThread(threadId);
}

QCoro::Task<SharedThread> HistoryReader::readNativeThread(std::string threadId) {
    relayed([&] { marquell::checkThreadId(threadId); });
    // Reads run under the thread id as their key, and the result points to a const map, so callers
    // that hold the same thread cannot change it for each other. readThread takes its own copy of
    // the id and does not lean on this coroutine's frame.
    platform::Future<SharedThread> read =
        m_service.live().threadReads.run(threadId, [&] { return readThread(threadId); });
    co_return co_await read;
}

// Turns Codex's listing into the thread that readers see: it is checked first, then its name and
// status are adjusted while the map is still private to this call, and only then is it shared as
// const.
QCoro::Task<SharedThread> HistoryReader::readThread(std::string threadId) {
    Map listing = co_await readPagedThread(threadId);
    // A thread is read whole for every timeline: it is checked where it lies, not copied first.
    Map thread = relayed(
        [&] { return marquell::checkedReadThread(json::value(std::move(listing)), threadId); });
    if (std::optional<std::string> title = threadTitle(thread))
        thread["name"] = *title;
    // A status object in the activity row replaces the one Codex listed; without a row, or without
    // such an object in it, the listed status stays.
    const auto rows = m_service.activityRows();
    if (auto row = rows.find(threadId); row != rows.end()) {
        if (const json::object* status = platform::jsonObject(row->second, "threadRuntimeStatus"))
            thread["status"] = *status;
    }
    co_return std::make_shared<const Map>(std::move(thread));
}

// Gathers a thread in three stages that must keep their order: the thread without paging, then the
// pages of turns, then the pages of items. The listing object holds the progress and makes the
// params of each next request, so every answer has to be added before new params are asked for.
// Whichever way the map is obtained, readThread puts it through the same check.
QCoro::Task<Map> HistoryReader::readPagedThread(std::string threadId) {
    codex::CodexRpc& codex = m_service.codex();
    marquell::ThreadListing listing(threadId);
    Map readParams = listing.threadReadParams();
    auto calling = codex.call("thread/read", std::move(readParams));
    Map read = co_await std::move(calling);
    relayed([&] { listing.addThread(json::value(std::move(read))); });

    bool more = true;
    while (more) {
        Map params = listing.turnsParams();
        Map page;
        // C++ does not allow co_await inside a catch handler, so the handler only sets this flag
        // and the whole read is made after it. The switch is possible on the first turns page
        // alone; a later failure is thrown, and the pages already gathered are dropped.
        bool fallBack = false;
        try {
            auto calling = codex.call("thread/turns/list", std::move(params));
            page = co_await std::move(calling);
        } catch (const codex::CodexRpcException& error) {
            // Older Codex builds offer no paged listing: only then is the whole read taken.
            if (error.code() != codex::codes::methodUnavailable || !error.rejected() ||
                !listing.onFirstTurnsPage())
                throw;
            fallBack = true;
        }
        if (fallBack) {
            Map fullParams = listing.fullReadParams();
            auto calling = codex.call("thread/read", std::move(fullParams));
            Map full = co_await std::move(calling);
            co_return full;
        }
        more = relayed([&] { return listing.addTurnsPage(json::value(std::move(page))); });
    }
    // The flag is false after the turns loop and must be set again, or no items would be
    // requested.
    more = true;
    while (more) {
        Map params = listing.itemsParams();
        auto calling = codex.call("thread/items/list", std::move(params));
        Map page = co_await std::move(calling);
        more = relayed([&] { return listing.addItemsPage(json::value(std::move(page))); });
    }
    co_return std::move(listing).result();
}

// Asks for the thread without its turns, which spares the paging when only its folder and title
// are needed.
QCoro::Task<Map> HistoryReader::nativeMetadata(std::string threadId, bool includePreview) {
    relayed([&] { marquell::checkThreadId(threadId); });
    Map params = metadataParams(threadId);
    auto calling = m_service.codex().call("thread/read", std::move(params));
    Map read = co_await std::move(calling);
    const json::object* thread = platform::jsonObject(read, "thread");
    const json::string* id = thread ? platform::jsonString(*thread, "id") : nullptr;
    const json::string* cwd = thread ? platform::jsonString(*thread, "cwd") : nullptr;
    // The answer must be about the very thread asked for and name an absolute folder: a cwd such
    // as "work/app" is refused, as there is no base to resolve it against.
    if (!id || *id != threadId || !cwd || cwd->empty() ||
        !QDir::isAbsolutePath(platform::toQString(*cwd)))
        throw RuntimeException("codex_metadata_unavailable");
    // Title and preview are left out when there is none, so readers must test for the keys; id and
    // cwd are always set.
    Map metadata;
    metadata["id"] = threadId;
    metadata["cwd"] = *cwd;
    if (std::optional<std::string> title = threadTitle(*thread))
        metadata["name"] = *title;
    if (includePreview) {
        if (auto preview = marquell::sessionPreview(platform::jsonValue(*thread, "preview")))
            metadata["preview"] = *preview;
    }
    co_return metadata;
}

// Builds an agent map for a bare Codex thread from its metadata alone, storing nothing. The id
// must start with the native prefix: the prefix length is cut off unchecked, and substr throws
// when the id is shorter than that.
QCoro::Task<Map> HistoryReader::resolveNative(std::string agentId) {
    Map metadata = co_await nativeMetadata(agentId.substr(nativePrefix.size()));
    Map persistence;
    persistence["nativeHandle"] = metadata.at("id");
    Map agent;
    agent["id"] = agentId;
    agent["cwd"] = metadata.at("cwd");
    agent["provider"] = "codex";
    agent["persistence"] = std::move(persistence);
    // Marks the map as one to look at only, since no stored agent stands behind it here.
    agent["readOnly"] = true;
    co_return agent;
}

} // namespace tolvane::session
