// The adapter's socket forwards (docs/adapter-contract.md, "Sockets"), on
// the loopback interface only: a TCP round trip, UDP, select, options,
// ioctl, address text, EINTR and a peer that has gone.
#include "adapter_test_util.h"
#include "neb_os_adapter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace dzt;

namespace {

// Port 0, the default, lets the bind pick any free port, so a caller that needs the number reads
// it back with RAXO_GetSockName. The port is passed in host order and swapped here.
sockaddr_in Loopback(uint16_t port = 0)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(RAXO_Inet_Pton(AF_INET, "127.0.0.1", &a.sin_addr), 1);
    return a;
}

// A listening TCP socket on 127.0.0.1 and a client connected to it.
struct TcpPair {
    // -1 means no descriptor; the destructor skips it.
    int32_t listener = -1, client = -1, server = -1;
    // One thread can do all of this because the kernel completes a loopback connect from the
    // listen backlog, before RAXO_Accept runs. The checks are EXPECTs since gtest's ASSERT macros
    // return from the function, which a constructor does not allow.
    TcpPair()
    {
        listener = RAXO_Socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(listener, 0);
        sockaddr_in a = Loopback();
        EXPECT_EQ(RAXO_Bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(RAXO_Listen(listener, 4), 0);
        socklen_t len = sizeof a;
        // Replaces port 0 in a with the port that was really bound, which the connect below needs.
        EXPECT_EQ(RAXO_GetSockName(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
        client = RAXO_Socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(RAXO_Connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        sockaddr_in peer;
        len = sizeof peer;
        server = RAXO_Accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
        EXPECT_GE(server, 0);
    }
    ~TcpPair()
    {
        // A test that closes one of these itself must set the member to -1, or its number would be
        // closed a second time here.
        for (int32_t fd : {client, server, listener})
            if (fd >= 0) RAXO_CloseSocket(fd);
    }
};

TEST(AdapterSockets, InitSocketReturnsOne) { EXPECT_EQ(RAXO_InitSocket(), 1); }

TEST(AdapterSockets, TcpRoundTripOnLoopback)
{
    TcpPair p;
    const char ping[] = "ping through RAXO_Send";
    ASSERT_EQ(RAXO_Send(p.client, ping, sizeof ping, 0), static_cast<int32_t>(sizeof ping));
    char buf[64] = {};
    int32_t got = 0;
    // TCP keeps no message boundaries, so the 23 bytes (22 characters and the terminator) may
    // arrive in pieces. The terminator travels too, which lets EXPECT_STREQ compare buf directly.
    while (got < static_cast<int32_t>(sizeof ping)) {
        int32_t n = RAXO_Recv(p.server, buf + got, sizeof buf - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_STREQ(buf, ping);
    const char pong[] = "pong";
    ASSERT_EQ(RAXO_Send(p.server, pong, sizeof pong, 0), static_cast<int32_t>(sizeof pong));
    char back[8] = {};
    ASSERT_EQ(RAXO_Recv(p.client, back, sizeof pong, MSG_WAITALL), static_cast<int32_t>(sizeof pong));
    EXPECT_STREQ(back, pong);

    sockaddr_in peer, self;
    socklen_t len = sizeof peer;
    ASSERT_EQ(RAXO_GetPeerName(p.server, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    len = sizeof self;
    ASSERT_EQ(RAXO_GetSockName(p.client, reinterpret_cast<sockaddr *>(&self), &len), 0);
    // Both ports are in network order, so they compare without swapping.
    EXPECT_EQ(peer.sin_port, self.sin_port);
}

TEST(AdapterSockets, SelectIoctlAndOptions)
{
    TcpPair p;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(p.server, &rd);
    timeval tv = {0, 20000};
    EXPECT_EQ(RAXO_Select(p.server + 1, &rd, nullptr, nullptr, &tv), 0) << "nothing to read yet";

    ASSERT_EQ(RAXO_Send(p.client, "abcde", 5, 0), 5);
    // select overwrites the set with its result, and the timeout above left it empty, so it is
    // filled again.
    FD_ZERO(&rd);
    FD_SET(p.server, &rd);
    tv = {5, 0};
    EXPECT_EQ(RAXO_Select(p.server + 1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(p.server, &rd));
    int pending = 0;
    EXPECT_EQ(RAXO_IoctlSocket(p.server, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);

    int one = 1, value = 0;
    socklen_t len = sizeof value;
    EXPECT_EQ(RAXO_SetSockOpt(p.client, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
    EXPECT_EQ(RAXO_GetSockOpt(p.client, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(RAXO_SetSockOpt(-1, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(AdapterSockets, UdpSendtoRecvfrom)
{
    int32_t a = RAXO_Socket(AF_INET, SOCK_DGRAM, 0), b = RAXO_Socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    sockaddr_in addr = Loopback();
    ASSERT_EQ(RAXO_Bind(b, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(RAXO_GetSockName(b, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ASSERT_EQ(RAXO_Sendto(a, "dgram", 5, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 5);
    char buf[16] = {};
    sockaddr_in from;
    len = sizeof from;
    ASSERT_EQ(RAXO_Recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 5);
    // The datagram carries no terminator, hence the explicit length.
    EXPECT_EQ(std::string(buf, 5), "dgram");
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    RAXO_CloseSocket(a);
    RAXO_CloseSocket(b);
}

TEST(AdapterSockets, InetPton)
{
    unsigned char v4[4], v6[16];
    EXPECT_EQ(RAXO_Inet_Pton(AF_INET, "10.1.2.3", v4), 1);
    EXPECT_EQ(v4[0], 10);
    EXPECT_EQ(v4[3], 3);
    // Malformed text gives 0 (300 does not fit a byte), while the unknown family below gives -1.
    EXPECT_EQ(RAXO_Inet_Pton(AF_INET, "300.1.2.3", v4), 0);
    EXPECT_EQ(RAXO_Inet_Pton(AF_INET6, "::1", v6), 1);
    EXPECT_EQ(v6[15], 1);
    EXPECT_EQ(RAXO_Inet_Pton(12345, "::1", v6), -1);
}

TEST(AdapterSockets, SignalsDoNotEndRecv)
{
    ADAPTER_SKIP_UNDER_TSAN();
    TcpPair p;
    SignalStorm storm;
    // -2 is no result of a receive, so it means the reader has not returned yet; -1 would show an
    // EINTR that leaked through.
    std::atomic<int32_t> got{-2};
    std::atomic<bool> started{false};
    std::thread reader([&] {
        started.store(true);
        char c = 0;
        got.store(RAXO_Recv(p.server, &c, 1, 0));
    });
    while (!started.load()) PauseMs(1);
    // A signal every 3 ms for 100 ms is about 33 at best; asking for more than 5 below leaves room
    // for a loaded machine.
    storm.Start(reader.native_handle(), 3);
    PauseMs(100);
    EXPECT_EQ(got.load(), -2) << "a signal ended RAXO_Recv";
    ASSERT_EQ(RAXO_Send(p.client, "x", 1, 0), 1);
    reader.join();
    storm.Stop();
    EXPECT_GT(SignalStorm::Handled(), 5U);
    EXPECT_EQ(got.load(), 1);
}

// SIGPIPE's default action ends the process, so reaching the final checks is itself part of the
// test.
TEST(AdapterSockets, SendToAGonePeerFailsWithoutSigpipe)
{
    TcpPair p;
    RAXO_CloseSocket(p.server);
    p.server = -1;
    // The first send may still be accepted; a later one meets the reset.
    char block[4096] = {};
    int32_t r = 0;
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = RAXO_Send(p.client, block, sizeof block, 0);
        // Gives the peer's reset time to arrive. It runs only after a successful send, so the
        // errno of the failing one reaches the check below untouched.
        if (r >= 0) PauseMs(2);
    }
    EXPECT_EQ(r, -1);
    // Which of the two appears depends on whether the send meets the pending reset or an already
    // closed connection.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

}  // namespace
