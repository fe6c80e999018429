#pragma once

#include "marquell/pairing_code.h"
#include "platform/async/serial_chain.h"
#include "platform/json.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brismal {

// Where the pairing presentation record is kept: {"version": 1, "code": "quilmar-pair:v1:..."}.
struct PairingRecordStorage {
    // The stored record, or none.
    std::function<QCoro::Task<std::optional<platform::json::object>>()> read;
    // Stores a record in place of the old one.
    std::function<QCoro::Task<void>(platform::json::object record)> write;
};

// Remembers the pairing code shown for the current pairing link, so that one link always shows
// one code, across restarts too. Calls run one after another in the order they were made, each
// with its own outcome; a failed call does not stop the next.
//
// Failures: SecureStoreFormatError "invalid_pairing_presentation" for a stored record of another
// version, without a text code or with a code of another prefix (the record stays);
// marquell::RelayException "invalid_velmora_offer" for a stored code that does not decode or a
// link that is not valid; whatever the storage throws; platform::CodedError
// "pairing_presentation_closed" when the object was destroyed before a call's turn ended.
class PairingPresentation {
public:
    static constexpr std::int64_t recordVersion = 1;

    explicit PairingPresentation(PairingRecordStorage storage,
                                 marquell::PairingSettings settings = {});
    PairingPresentation(const PairingPresentation&) = delete;
    PairingPresentation& operator=(const PairingPresentation&) = delete;
    ~PairingPresentation();

    // The code for `link`: the one remembered for it, else the stored one when it holds the same
    // link, else a new code, which is stored.
    QCoro::Task<std::string> forOffer(std::string link);

    // A new code for `link` (a fresh nonce, so it differs from the old one), stored.
    QCoro::Task<std::string> replaceForOffer(std::string link);

    // The link of the code given last; empty before the first.
    const std::string& lastLink() const { return m_link; }

private:
    QCoro::Task<std::string> runForOffer(std::shared_ptr<bool> alive, std::string link);
    QCoro::Task<std::string> saveNewCode(std::shared_ptr<bool> alive, std::string link);

    PairingRecordStorage m_storage;
    marquell::PairingSettings m_settings;
    std::string m_link;
    std::optional<std::string> m_code;
    platform::SerialChain m_chain;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brismal
