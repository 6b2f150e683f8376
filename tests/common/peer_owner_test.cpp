// The owner of a loopback connection's other end, as the service's admission check sees it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/peer_owner.hpp"

namespace {

// A listening socket on a free loopback port, one client connected to it and the accepted end.
struct LoopbackPair {
    LoopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        accepted = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, accepted})
            if (fd >= 0) ::close(fd);
    }
    int listener = -1, client = -1, accepted = -1;
};

#if defined(__linux__)
TEST(PeerOwner, OwnConnectionIsThisUsers) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    EXPECT_EQ(common::peer_owner(pair.accepted), ::geteuid());
    EXPECT_TRUE(common::peer_is_same_user(pair.accepted));
    // Asked from the client's side, the other end is the accepted socket, this user's too.
    EXPECT_EQ(common::peer_owner(pair.client), ::geteuid());
}

TEST(PeerOwner, UnknownPeerCountsAsAnotherUsers) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    // Once the client has closed its end no process holds it: nobody can be named, and the
    // check fails closed.
    ::close(pair.client);
    pair.client = -1;
    EXPECT_EQ(common::peer_owner(pair.accepted), std::nullopt);
    EXPECT_FALSE(common::peer_is_same_user(pair.accepted));
    // Not a connected socket at all.
    EXPECT_FALSE(common::peer_is_same_user(pair.listener));
    EXPECT_FALSE(common::peer_is_same_user(-1));
}
#endif

}  // namespace
