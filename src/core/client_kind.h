// Which program is talking: "desktop" or "agent". Set once at start, before
// any service request; it names the client in the "x-vantrel-client" header
// and the surface of crash events.
#pragma once

#include <string_view>

namespace vantrel {

enum class ClientKind { desktop, agent };

// Only the first call has an effect; later calls leave the kind unchanged.
void set_client_kind(ClientKind kind);

// "desktop" or "agent"; "desktop" while the kind is still unset.
std::string_view client_kind();

}  // namespace vantrel
