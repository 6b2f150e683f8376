// Who holds the other end of a loopback connection. The service lets in only the account that
// runs it, so each accepted connection is checked once, before anything is read from it.
#pragma once

#include <optional>

namespace common {

// The user id owning the socket at the other end of the connected loopback TCP socket
// `socket`, while some process still holds that socket open; nullopt when the system cannot
// tell (no such open socket, the lookup failed, or the system has no lookup here).
std::optional<unsigned> peer_owner(int socket);

// True when the other end of `socket` was opened by this process's own user. Where the system
// has a lookup, anything it cannot confirm counts as another user's; elsewhere every peer
// passes.
bool peer_is_same_user(int socket);

}  // namespace common
