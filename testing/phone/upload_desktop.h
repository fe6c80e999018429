#pragma once

#include "platform/async/broadcast_stream.h"
#include "platform/json.h"
#include "testing/phone/phone_sim.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <string>

namespace tolvane::host {
class DesktopHost;
class DeviceAccessRegistry;
} // namespace tolvane::host

namespace testing_phone {

// A desktop that serves uploads only: the relay host, joined to a relay at `relayEndpoint`
// ("127.0.0.1:port", plain ws), with an upload store under `dataFolder` on its request,
// binary-frame and client-close hooks, as the runtime wires them. Every other request fails
// with "unsupported_command". For the phone simulator's upload tests and the upload benchmark.
class UploadDesktop {
public:
    static QCoro::Task<std::shared_ptr<UploadDesktop>>
    create(std::string relayEndpoint, QString dataFolder,
           tolvane::extensions::uploads::UploadStoreOptions storeOptions = {});
    ~UploadDesktop();

    // Joins the relay (the host's start).
    QCoro::Task<void> start();
    // Closes the host, then the store.
    QCoro::Task<void> close();

    // What a phone needs to pair with this desktop.
    PhoneOffer offer() const;
    // The same as the offer link a pairing code carries, for the phone-sim program.
    std::string pairingLink() const;
    tolvane::extensions::uploads::UploadStore& store() { return *m_store; }

private:
    UploadDesktop() = default;

    std::string m_relayEndpoint;
    std::string m_serverId;
    std::string m_publicKey;
    std::shared_ptr<tolvane::extensions::uploads::UploadStore> m_store;
    std::shared_ptr<tolvane::host::DeviceAccessRegistry> m_registry;
    platform::BroadcastStream<platform::json::object> m_events;
    std::shared_ptr<tolvane::host::DesktopHost> m_host;
    bool m_closed = false;
};

} // namespace testing_phone
