// Socket wrappers against the real adapter: a TCP round trip and a UDP exchange on
// 127.0.0.1 (ephemeral ports, every wait bounded), descriptor copying and
// the thread's error number. No address off this machine is ever used.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "talvo_adapt.h"

namespace {

constexpr int kWaitSeconds = 5;  // bound of every blocking step

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr *Sa(sockaddr_in *a) { return reinterpret_cast<sockaddr *>(a); }

// Send and receive time-outs on a socket, through KOR_Setsockopt (which
// reports the adapter's 0 as the socket).
void BoundWaits(int32_t sock)
{
    timeval tv{kWaitSeconds, 0};
    ASSERT_EQ(KOR_Setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), sock);
    ASSERT_EQ(KOR_Setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), sock);
}

// Waits at most ms for sock to become readable; KOR_Select's result.
int32_t WaitReadable(int32_t sock, int ms)
{
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(sock, &rd);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int32_t n = KOR_Select(sock + 1, &rd, nullptr, nullptr, &tv);
    if (n > 0) {
        EXPECT_TRUE(FD_ISSET(sock, &rd));
    }
    return n;
}

// Receives exactly len bytes (each wait bounded by the socket's time-out).
std::string RecvExactly(int32_t sock, size_t len)
{
    std::string out;
    char buf[4096];
    while (out.size() < len) {
        const size_t want = std::min(sizeof buf, len - out.size());
        const int32_t n = KOR_Recv(sock, buf, static_cast<uint32_t>(want), 0);
        if (n <= 0) {
            ADD_FAILURE() << "KOR_Recv gave " << n << " errno " << KOR_GetErrorNo();
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(WrappersSocket, SocketInitIsZeroWithThePosixAdapter)
{
    EXPECT_EQ(RAXO_InitSocket(), 1);
    EXPECT_EQ(KOR_SocketInit(), 0u);
}

TEST(WrappersSocket, LoopbackTcpRoundTrip)
{
    ASSERT_EQ(KOR_SocketInit(), 0u);

    const int32_t listener = KOR_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << KOR_GetErrorNo();
    const int one = 1;
    EXPECT_EQ(KOR_Setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), listener);
    sockaddr_in bindAddr = Loopback(0);  // ephemeral port
    ASSERT_EQ(KOR_Bind(listener, Sa(&bindAddr), sizeof bindAddr), 0) << KOR_GetErrorNo();
    ASSERT_EQ(KOR_Listen(listener, 4), 0) << KOR_GetErrorNo();

    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    ASSERT_EQ(KOR_Getsockname(listener, Sa(&local), &localLen), 0);
    ASSERT_EQ(localLen, sizeof local);
    ASSERT_EQ(local.sin_family, AF_INET);
    ASSERT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    const uint16_t port = ntohs(local.sin_port);
    ASSERT_NE(port, 0);

    // Nothing to accept yet: a bounded select times out with 0.
    EXPECT_EQ(WaitReadable(listener, 20), 0);

    const int32_t client = KOR_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    BoundWaits(client);
    sockaddr_in target = Loopback(port);
    ASSERT_EQ(KOR_Connect(client, Sa(&target), sizeof target), 0) << KOR_GetErrorNo();

    ASSERT_EQ(WaitReadable(listener, kWaitSeconds * 1000), 1);
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    const int32_t server = KOR_Accept(listener, Sa(&peer), &peerLen);
    ASSERT_GE(server, 0) << KOR_GetErrorNo();
    BoundWaits(server);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

    // The client's peer is the listener's address; the accepted socket's
    // peer is the client's own address.
    sockaddr_in seen{};
    socklen_t seenLen = sizeof seen;
    ASSERT_EQ(KOR_Getpeername(client, Sa(&seen), &seenLen), 0);
    EXPECT_EQ(ntohs(seen.sin_port), port);
    sockaddr_in clientLocal{};
    socklen_t clientLocalLen = sizeof clientLocal;
    ASSERT_EQ(KOR_Getsockname(client, Sa(&clientLocal), &clientLocalLen), 0);
    EXPECT_EQ(clientLocal.sin_port, peer.sin_port);

    // Options through the forwards that report 0 as the socket.
    int type = -1;
    socklen_t typeLen = sizeof type;
    EXPECT_EQ(KOR_Getsockopt(server, SOL_SOCKET, SO_TYPE, &type, &typeLen), server);
    EXPECT_EQ(type, SOCK_STREAM);
    int soError = -1;
    socklen_t soErrorLen = sizeof soError;
    EXPECT_EQ(KOR_Getsockopt(client, SOL_SOCKET, SO_ERROR, &soError, &soErrorLen), client);
    EXPECT_EQ(soError, 0);

    // Client to server.
    const std::string ping = "ping from the client";
    ASSERT_EQ(KOR_Send(client, ping.data(), static_cast<uint32_t>(ping.size()), 0), static_cast<int32_t>(ping.size()));
    ASSERT_EQ(WaitReadable(server, kWaitSeconds * 1000), 1);
    int pending = -1;
    // FIONREAD's 0 result is reported as the socket; the count may still be
    // growing on a loaded machine, but at least one byte is there.
    EXPECT_EQ(KOR_IoctlSocket(server, FIONREAD, &pending), server);
    EXPECT_GE(pending, 1);
    EXPECT_EQ(RecvExactly(server, ping.size()), ping);

    // Server to client, a larger payload sent in pieces from another thread.
    std::string payload(200000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::thread sender([&] {
        size_t sent = 0;
        while (sent < payload.size()) {
            const size_t piece = std::min<size_t>(8192, payload.size() - sent);
            const int32_t n = KOR_Send(server, payload.data() + sent, static_cast<uint32_t>(piece), 0);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    });
    const std::string got = RecvExactly(client, payload.size());
    sender.join();
    EXPECT_TRUE(got == payload);

    // Orderly close: the peer reads 0.
    EXPECT_EQ(KOR_CloseSocket(client), 0);
    ASSERT_EQ(WaitReadable(server, kWaitSeconds * 1000), 1);
    char byte;
    EXPECT_EQ(KOR_Recv(server, &byte, 1, 0), 0);

    EXPECT_EQ(KOR_CloseSocket(server), 0);
    EXPECT_EQ(KOR_CloseSocket(listener), 0);
    // A second close fails with EBADF, which KOR_GetErrorNo reads.
    errno = 0;
    EXPECT_EQ(KOR_CloseSocket(listener), -1);
    EXPECT_EQ(KOR_GetErrorNo(), EBADF);
}

TEST(WrappersSocket, LoopbackUdpSendtoRecvfrom)
{
    const int32_t a = KOR_Socket(AF_INET, SOCK_DGRAM, 0);
    const int32_t b = KOR_Socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    BoundWaits(b);
    sockaddr_in addrA = Loopback(0), addrB = Loopback(0);
    ASSERT_EQ(KOR_Bind(a, Sa(&addrA), sizeof addrA), 0);
    ASSERT_EQ(KOR_Bind(b, Sa(&addrB), sizeof addrB), 0);
    socklen_t len = sizeof addrA;
    ASSERT_EQ(KOR_Getsockname(a, Sa(&addrA), &len), 0);
    len = sizeof addrB;
    ASSERT_EQ(KOR_Getsockname(b, Sa(&addrB), &len), 0);
    ASSERT_EQ(ntohl(addrB.sin_addr.s_addr), INADDR_LOOPBACK);

    const char msg[] = "datagram";
    ASSERT_EQ(KOR_Sendto(a, msg, sizeof msg, 0, Sa(&addrB), sizeof addrB), static_cast<int32_t>(sizeof msg));
    ASSERT_EQ(WaitReadable(b, kWaitSeconds * 1000), 1);
    char buf[64] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ASSERT_EQ(KOR_Recvfrom(b, buf, sizeof buf, 0, Sa(&from), &fromLen), static_cast<int32_t>(sizeof msg));
    EXPECT_STREQ(buf, msg);
    EXPECT_EQ(from.sin_port, addrA.sin_port);
    EXPECT_EQ(KOR_CloseSocket(a), 0);
    EXPECT_EQ(KOR_CloseSocket(b), 0);
}

TEST(WrappersSocket, FailuresComeBackUnchanged)
{
    // Forwards on a descriptor that is not open: the adapter's -1, and the
    // three result-changing forwards keep a non-zero result as it is.
    int value = 1;
    socklen_t valueLen = sizeof value;
    const int32_t bad = 1000000;
    EXPECT_EQ(KOR_Setsockopt(bad, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value), -1);
    EXPECT_EQ(KOR_GetErrorNo(), EBADF);
    EXPECT_EQ(KOR_Getsockopt(bad, SOL_SOCKET, SO_TYPE, &value, &valueLen), -1);
    EXPECT_EQ(KOR_IoctlSocket(bad, FIONREAD, &value), -1);
    EXPECT_EQ(KOR_Listen(bad, 1), -1);
    char c;
    EXPECT_EQ(KOR_Recv(bad, &c, 1, 0), -1);
    EXPECT_EQ(KOR_Send(bad, &c, 1, 0), -1);
    EXPECT_EQ(KOR_Socket(-1, SOCK_STREAM, 0), -1);
}

TEST(WrappersSocket, InetPton)
{
    in_addr v4{};
    EXPECT_EQ(KOR_Inet_Pton(AF_INET, "127.0.0.1", &v4), 1);
    EXPECT_EQ(ntohl(v4.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(KOR_Inet_Pton(AF_INET, "not an address", &v4), 0);
    in6_addr v6{};
    EXPECT_EQ(KOR_Inet_Pton(AF_INET6, "::1", &v6), 1);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6));
}

/* ---------------- KOR_CopySocket ---------------- */

TEST(WrappersCopySocket, CopiesAnOpenDescriptor)
{
    const int32_t s = KOR_Socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int32_t copy = -7;
    EXPECT_EQ(KOR_CopySocket(0xFFFFFFFFu, 12345u, s, &copy), 0u);
    ASSERT_GE(copy, 0);
    EXPECT_NE(copy, s);
    // The copy is the same open socket: bound through one, named through the other.
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(KOR_Bind(s, Sa(&addr), sizeof addr), 0);
    sockaddr_in a1{}, a2{};
    socklen_t l1 = sizeof a1, l2 = sizeof a2;
    ASSERT_EQ(KOR_Getsockname(s, Sa(&a1), &l1), 0);
    ASSERT_EQ(KOR_Getsockname(copy, Sa(&a2), &l2), 0);
    EXPECT_EQ(a1.sin_port, a2.sin_port);
    // Closed separately: the copy outlives the original.
    EXPECT_EQ(KOR_CloseSocket(s), 0);
    int type = 0;
    socklen_t tl = sizeof type;
    EXPECT_EQ(KOR_Getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &tl), copy);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(KOR_CloseSocket(copy), 0);
}

TEST(WrappersCopySocket, InvalidDescriptorLeavesTheSlotAlone)
{
    int32_t slot = 0x5A5A5A5A;
    EXPECT_EQ(KOR_CopySocket(0, 0, -1, &slot), 1u);
    EXPECT_EQ(slot, 0x5A5A5A5A);
    EXPECT_EQ(KOR_CopySocket(0, 0, 1000000, &slot), 1u);
    EXPECT_EQ(slot, 0x5A5A5A5A);
    // A descriptor that was open and is closed now.
    const int32_t s = KOR_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(KOR_CloseSocket(s), 0);
    EXPECT_EQ(KOR_CopySocket(0, 0, s, &slot), 1u);
    EXPECT_EQ(slot, 0x5A5A5A5A);
    EXPECT_EQ(KOR_GetErrorNo(), EBADF);  // dup's error number is left as it set it
}

TEST(WrappersCopySocket, NullSlotIsOne)
{
    // (That dup is not called is checked in wrappers_interpose_test.)
    const int32_t s = KOR_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(KOR_CopySocket(0, 0, s, nullptr), 1u);
    EXPECT_EQ(KOR_CopySocket(0, 0, -1, nullptr), 1u);
    EXPECT_EQ(KOR_CloseSocket(s), 0);
}

/* ---------------- KOR_GetErrorNo ---------------- */

TEST(WrappersErrorNo, ReadsWithoutClearing)
{
    errno = EBADF;
    EXPECT_EQ(KOR_GetErrorNo(), EBADF);
    EXPECT_EQ(KOR_GetErrorNo(), EBADF);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(KOR_GetErrorNo(), 0);
    errno = ECONNREFUSED;
    EXPECT_EQ(KOR_GetErrorNo(), ECONNREFUSED);
}

TEST(WrappersErrorNo, IsTheCallingThreads)
{
    errno = EINTR;
    int other = -1;
    std::thread t([&] {
        errno = EAGAIN;
        other = KOR_GetErrorNo();
    });
    t.join();
    EXPECT_EQ(other, EAGAIN);
    EXPECT_EQ(KOR_GetErrorNo(), EINTR);
}

TEST(WrappersErrorNo, AfterAFailedCall)
{
    // Connecting to a port on 127.0.0.1 that nobody listens on: refused.
    const int32_t probe = KOR_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(KOR_Bind(probe, Sa(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(KOR_Getsockname(probe, Sa(&addr), &len), 0);
    // Bound but not listening: a connection to it is refused at once.
    const int32_t s = KOR_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(KOR_Connect(s, Sa(&addr), sizeof addr), -1);
    EXPECT_EQ(KOR_GetErrorNo(), ECONNREFUSED);
    EXPECT_EQ(KOR_GetErrorNo(), ECONNREFUSED);
    EXPECT_EQ(KOR_CloseSocket(s), 0);
    EXPECT_EQ(KOR_CloseSocket(probe), 0);
}

}  // namespace
