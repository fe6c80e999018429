#pragma once

#include "tolvane/extensions/runtime_extensions.h"
#include "tolvane/host/desktop_host.h"
#include "tolvane/session/session_service.h"

namespace tolvane::extensions {

// Wires the extensions in as the composition root does: the session service gets their request
// handler and attachment check, and the handlers given back serve the host's requests through the
// service (releasing the uploads that an accepted message carried), its upload frames, client
// closes and per-client event copies through the extensions. The caller adds its own
// `onClientsChanged` and `onOnlineChanged`. Service and extensions must outlive the handlers.
host::DesktopHostHandlers wireExtensions(session::SessionService& service,
                                         RuntimeExtensions& extensions);

} // namespace tolvane::extensions
