#pragma once

#include "tolvane/extensions/runtime_extensions.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/host/device_access.h"
#include "tolvane/session/session_service.h"

namespace tolvane::extensions {

// What the extensions of a desktop are built over when `registry` keeps its paired devices.
RuntimeExtensionsWiring wiringOver(session::SessionService& service,
                                   std::shared_ptr<host::DeviceAccessRegistry> registry,
                                   QString dataFolder, std::vector<QString> extraImageFolders,
                                   std::string serverId);

// Wires the extensions in as the composition root does: the session service gets their request
// handler and attachment check, and the handlers given back serve the host's requests through the
// service (releasing the uploads that an accepted message carried), its upload frames, client
// closes and per-client event copies through the extensions. The caller adds its own
// `onClientsChanged` and `onOnlineChanged`. Service and extensions must outlive the handlers.
host::DesktopHostHandlers wireExtensions(session::SessionService& service,
                                         RuntimeExtensions& extensions);

} // namespace tolvane::extensions
