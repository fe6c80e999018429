/*
 * Turns a pairing link into its code and keeps the two together in memory, with the code also
 * written to the given storage. `forOffer` reuses a code that still matches the link, while
 * `replaceForOffer` encodes and saves without looking at what is there; both hand their work to
 * `m_chain`. The actions share the `m_alive` flag, which the destructor clears, so one that
 * resumes afterwards throws instead of touching the destroyed object.
 */
#include "brismal/runtime/pairing_presentation.h"

#include "brismal/runtime/secure_store.h"

namespace brismal {

namespace json = platform::json;

namespace {

void ensureAlive(const std::shared_ptr<bool>& alive) {
    if (!*alive)
        throw platform::CodedError("pairing_presentation_closed");
}

// The code of a stored record, which must be of this version and carry a code of this format.
std::string storedCode(const json::object& record) {
    const std::optional<std::int64_t> version = platform::jsonInteger(record, "version");
    const json::string* code = platform::jsonString(record, "code");
    // A missing version is an empty optional, which is unequal to the number, so it is refused
    // like a wrong one. The throw ends `forOffer` with the stored record left as it was.
    if (version != PairingPresentation::recordVersion || !code ||
        !std::string_view(*code).starts_with(marquell::PairingCode::versionPrefix))
        throw SecureStoreFormatError(store_codes::invalidPairingPresentation);
    return std::string(*code);
}

json::object presentationRecord(const std::string& code) {
    return {{"version", PairingPresentation::recordVersion}, {"code", code}};
}

} // namespace

PairingPresentation::PairingPresentation(PairingRecordStorage storage,
                                         marquell::PairingSettings settings)
    : m_storage(std::move(storage))
    , m_settings(std::move(settings)) {}

PairingPresentation::~PairingPresentation() {
    *m_alive = false;
}

QCoro::Task<std::string> PairingPresentation::forOffer(std::string link) {
    // Running the action moves its captures out, so it is good for one run; the coroutine then
    // keeps flag and link in its own frame.
    auto action = [this, alive = m_alive, link = std::move(link)]() mutable {
        return runForOffer(std::move(alive), std::move(link));
    };
    return m_chain.run(std::move(action));
}

QCoro::Task<std::string> PairingPresentation::replaceForOffer(std::string link) {
    auto action = [this, alive = m_alive, link = std::move(link)]() mutable {
        return saveNewCode(std::move(alive), std::move(link));
    };
    return m_chain.run(std::move(action));
}

QCoro::Task<std::string> PairingPresentation::runForOffer(std::shared_ptr<bool> alive,
                                                          std::string link) {
    ensureAlive(alive);
    if (m_code && m_link == link)
        co_return std::string(*m_code);
    auto reading = m_storage.read();
    const std::optional<json::object> record = co_await std::move(reading);
    ensureAlive(alive);
    if (record) {
        std::string code = storedCode(*record);
        // A record made for another link decodes to something different and falls through to be
        // replaced below.
        if (marquell::PairingCode::decode(code, m_settings) == link) {
            m_link = link;
            m_code = code;
            co_return code;
        }
    }
    auto saving = saveNewCode(alive, std::move(link));
    co_return co_await std::move(saving);
}

QCoro::Task<std::string> PairingPresentation::saveNewCode(std::shared_ptr<bool> alive,
                                                          std::string link) {
    ensureAlive(alive);
    std::string code = marquell::PairingCode::encode(link, m_settings);
    auto writing = m_storage.write(presentationRecord(code));
    co_await std::move(writing);
    ensureAlive(alive);
    // Set only after the write succeeded: had it thrown, the earlier link and code would still
    // stand as a matching pair.
    m_link = std::move(link);
    m_code = code;
    co_return code;
}

} // namespace brismal
