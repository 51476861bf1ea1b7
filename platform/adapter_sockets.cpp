// Sockets, behind the library's KOR_ socket wrappers: thin forwards to the
// BSD sockets with the system's own address, descriptor-set and time-out
// types. Results are the system's (-1 on failure with errno set).
//
// EINTR: accept, recv, recvfrom, send and sendto are retried, which is
// harmless (nothing was transferred). connect is not (a retried connect
// fails with EALREADY while the first attempt goes on in the background),
// nor is select (its time-out may have been updated), nor close (on Linux
// the descriptor is gone even when close reports EINTR).
//
// Every call that can block is a cancellation point (adapter_internal.h).
// With emulated cancellation, a blocking call on a blocking socket without
// a time-out of its own first waits for readiness with poll in slices, so a
// cancel request is seen within a slice; connect and select are checked as
// they begin and when a signal interrupts them.
//
// send and sendto add MSG_NOSIGNAL where the system has it: writing to a
// connection whose peer has gone gives -1 with EPIPE instead of a SIGPIPE
// that would end the host process.
#include "adapter_internal.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Byte counts are 32-bit results: a length above INT32_MAX is cut to it, so
// a transfer never reports a count that does not fit.
size_t Len(uint32_t ulLen) { return ulLen > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : ulLen; }

int32_t Count(ssize_t llCount) { return static_cast<int32_t>(llCount); }

using neb_adapter::BlockingCall;

// Emulated cancellation: before a call that would block on lFd (sEvents: what
// it waits for; lTimeoOpt: the socket option of its own time-out), waits
// until lFd is ready, in slices. Nothing to do where the call itself is a
// cancellation point, or when it will not block for long: a non-blocking
// socket or call, or a socket with a time-out (its caller sees the request
// at its next call).
void WaitReady(int lFd, short sEvents, int lFlags, int lTimeoOpt)
{
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    const int lFileFlags = fcntl(lFd, F_GETFL);
    struct timeval stTimeo = {0, 0};
    socklen_t ulTimeoLen = sizeof(stTimeo);
    if ((lFlags & MSG_DONTWAIT) != 0 || lFileFlags < 0 || (lFileFlags & O_NONBLOCK) != 0 ||
        getsockopt(lFd, SOL_SOCKET, lTimeoOpt, &stTimeo, &ulTimeoLen) != 0 || stTimeo.tv_sec != 0 ||
        stTimeo.tv_usec != 0) {
        return;
    }
    constexpr int kSliceMs = static_cast<int>(neb_adapter::kCancelSliceNs / 1000000ULL);
    for (;;) {
        struct pollfd stPoll = {lFd, sEvents, 0};
        const int lResult = BlockingCall([&stPoll] { return poll(&stPoll, 1, kSliceMs); });
        if (lResult > 0 || (lResult < 0 && errno != EINTR)) {
            return;  // ready, or an error the call itself reports
        }
    }
#else
    (void)lFd, (void)sEvents, (void)lFlags, (void)lTimeoOpt;
#endif
}

// A call that a signal interrupts with EINTR, which is passed to the caller.
template <typename Call> int32_t Interruptible(Call call)
{
    const int32_t lResult = BlockingCall(call);
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    if (lResult < 0 && errno == EINTR) {
        neb_adapter::ActOnCancelRequest();
        errno = EINTR;
    }
#endif
    return lResult;
}

}  // namespace

extern "C" {

RAXO_API int32_t RAXO_InitSocket(void) { return 1; }

RAXO_API int32_t RAXO_Socket(int32_t lFamily, int32_t lType, int32_t lProtocol)
{
    return socket(lFamily, lType, lProtocol);
}

RAXO_API int32_t RAXO_CloseSocket(int32_t lSock) { return close(lSock); }

RAXO_API int32_t RAXO_Bind(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen)
{
    return bind(lSock, pstAddr, static_cast<socklen_t>(ulAddrLen));
}

RAXO_API int32_t RAXO_Connect(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen)
{
    return Interruptible([&] { return connect(lSock, pstAddr, static_cast<socklen_t>(ulAddrLen)); });
}

RAXO_API int32_t RAXO_Listen(int32_t lSock, int32_t lBacklog) { return listen(lSock, lBacklog); }

RAXO_API int32_t RAXO_Accept(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen)
{
    int lFd;
    do {
        WaitReady(lSock, POLLIN, 0, SO_RCVTIMEO);
        lFd = BlockingCall([&] { return accept(lSock, pstAddr, pulAddrLen); });
    } while (lFd < 0 && errno == EINTR);
    return lFd;
}

RAXO_API int32_t RAXO_GetSockName(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen)
{
    return getsockname(lSock, pstAddr, pulAddrLen);
}

RAXO_API int32_t RAXO_GetPeerName(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen)
{
    return getpeername(lSock, pstAddr, pulAddrLen);
}

RAXO_API int32_t RAXO_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags)
{
    ssize_t llCount;
    do {
        WaitReady(lSock, POLLIN, lFlags, SO_RCVTIMEO);
        llCount = BlockingCall([&] { return static_cast<int>(recv(lSock, pBuf, Len(ulLen), lFlags)); });
    } while (llCount < 0 && errno == EINTR);
    return Count(llCount);
}

RAXO_API int32_t RAXO_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags, struct sockaddr *pstFrom,
                               socklen_t *pulFromLen)
{
    ssize_t llCount;
    do {
        WaitReady(lSock, POLLIN, lFlags, SO_RCVTIMEO);
        llCount = BlockingCall(
            [&] { return static_cast<int>(recvfrom(lSock, pBuf, Len(ulLen), lFlags, pstFrom, pulFromLen)); });
    } while (llCount < 0 && errno == EINTR);
    return Count(llCount);
}

RAXO_API int32_t RAXO_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags)
{
    ssize_t llCount;
    do {
        WaitReady(lSock, POLLOUT, lFlags, SO_SNDTIMEO);
        llCount = BlockingCall([&] { return static_cast<int>(send(lSock, pData, Len(ulLen), lFlags | kSendFlags)); });
    } while (llCount < 0 && errno == EINTR);
    return Count(llCount);
}

RAXO_API int32_t RAXO_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags,
                             const struct sockaddr *pstTo, uint32_t ulToLen)
{
    ssize_t llCount;
    do {
        WaitReady(lSock, POLLOUT, lFlags, SO_SNDTIMEO);
        llCount = BlockingCall([&] {
            return static_cast<int>(
                sendto(lSock, pData, Len(ulLen), lFlags | kSendFlags, pstTo, static_cast<socklen_t>(ulToLen)));
        });
    } while (llCount < 0 && errno == EINTR);
    return Count(llCount);
}

RAXO_API int32_t RAXO_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite, fd_set *pstError,
                             struct timeval *pstTimeout)
{
    return Interruptible([&] { return select(lNfds, pstRead, pstWrite, pstError, pstTimeout); });
}

RAXO_API int32_t RAXO_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg)
{
#if defined(__GLIBC__)
    return ioctl(lSock, static_cast<unsigned long>(static_cast<uint32_t>(lCmd)), pArg);
#else
    return ioctl(lSock, lCmd, pArg); /* bionic and musl take an int request */
#endif
}

RAXO_API int32_t RAXO_SetSockOpt(int32_t lSock, int32_t lLevel, int32_t lName, const void *pValue, uint32_t ulLen)
{
    return setsockopt(lSock, lLevel, lName, pValue, static_cast<socklen_t>(ulLen));
}

RAXO_API int32_t RAXO_GetSockOpt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue, socklen_t *pulLen)
{
    return getsockopt(lSock, lLevel, lName, pValue, pulLen);
}

RAXO_API int32_t RAXO_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst)
{
    return inet_pton(lFamily, pcText, pDst);
}

}  // extern "C"
