// Systems without a lookup here keep letting every local peer in.
//
// What each would use to name the owner of the client end (the four addresses and ports of
// the accepted socket identify it):
// - Windows: GetExtendedTcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS) gives the owning process of
//   the matching row; OpenProcess, OpenProcessToken and GetTokenInformation(TokenUser) give that
//   process's user SID, compared with this process's own.
// - macOS: proc_listpids and proc_pidinfo(PROC_PIDLISTFDS) find the processes holding TCP
//   sockets; proc_pidfdinfo(PROC_PIDFDSOCKETINFO) matches the socket by its addresses and
//   ports, and proc_pidinfo(PROC_PIDTBSDINFO) gives the owner's uid (or the sysctl
//   net.inet.tcp.pcblist listing, which names sockets but not owners, to narrow the search).
#if !defined(__linux__)

#include "common/peer_owner.hpp"

namespace common {

std::optional<unsigned> peer_owner(int) { return std::nullopt; }

bool peer_is_same_user(int) { return true; }

}  // namespace common

#endif
