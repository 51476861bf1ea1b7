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
// send and sendto add MSG_NOSIGNAL where the system has it: writing to a
// connection whose peer has gone gives -1 with EPIPE instead of a SIGPIPE
// that would end the host process.
#include "adapter_internal.h"

#include <cerrno>
#include <climits>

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
size_t Len(uint32_t len) { return len > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : len; }

int32_t Count(ssize_t n) { return static_cast<int32_t>(n); }

}  // namespace

extern "C" {

RAXO_API int32_t RAXO_InitSocket(void) { return 1; }

RAXO_API int32_t RAXO_Socket(int32_t lFamily, int32_t lType, int32_t lProtocol) {
    return socket(lFamily, lType, lProtocol);
}

RAXO_API int32_t RAXO_CloseSocket(int32_t lSock) { return close(lSock); }

RAXO_API int32_t RAXO_Bind(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen) {
    return bind(lSock, pstAddr, static_cast<socklen_t>(ulAddrLen));
}

RAXO_API int32_t RAXO_Connect(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen) {
    return connect(lSock, pstAddr, static_cast<socklen_t>(ulAddrLen));
}

RAXO_API int32_t RAXO_Listen(int32_t lSock, int32_t lBacklog) { return listen(lSock, lBacklog); }

RAXO_API int32_t RAXO_Accept(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen) {
    int fd;
    do {
        fd = accept(lSock, pstAddr, pulAddrLen);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

RAXO_API int32_t RAXO_GetSockName(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen) {
    return getsockname(lSock, pstAddr, pulAddrLen);
}

RAXO_API int32_t RAXO_GetPeerName(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen) {
    return getpeername(lSock, pstAddr, pulAddrLen);
}

RAXO_API int32_t RAXO_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags) {
    ssize_t n;
    do {
        n = recv(lSock, pBuf, Len(ulLen), lFlags);
    } while (n < 0 && errno == EINTR);
    return Count(n);
}

RAXO_API int32_t RAXO_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags,
                               struct sockaddr *pstFrom, socklen_t *pulFromLen) {
    ssize_t n;
    do {
        n = recvfrom(lSock, pBuf, Len(ulLen), lFlags, pstFrom, pulFromLen);
    } while (n < 0 && errno == EINTR);
    return Count(n);
}

RAXO_API int32_t RAXO_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags) {
    ssize_t n;
    do {
        n = send(lSock, pData, Len(ulLen), lFlags | kSendFlags);
    } while (n < 0 && errno == EINTR);
    return Count(n);
}

RAXO_API int32_t RAXO_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags,
                             const struct sockaddr *pstTo, uint32_t ulToLen) {
    ssize_t n;
    do {
        n = sendto(lSock, pData, Len(ulLen), lFlags | kSendFlags, pstTo, static_cast<socklen_t>(ulToLen));
    } while (n < 0 && errno == EINTR);
    return Count(n);
}

RAXO_API int32_t RAXO_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite, fd_set *pstError,
                             struct timeval *pstTimeout) {
    return select(lNfds, pstRead, pstWrite, pstError, pstTimeout);
}

RAXO_API int32_t RAXO_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg) {
#if defined(__GLIBC__)
    return ioctl(lSock, static_cast<unsigned long>(static_cast<uint32_t>(lCmd)), pArg);
#else
    return ioctl(lSock, lCmd, pArg); /* bionic and musl take an int request */
#endif
}

RAXO_API int32_t RAXO_SetSockOpt(int32_t lSock, int32_t lLevel, int32_t lName, const void *pValue,
                                 uint32_t ulLen) {
    return setsockopt(lSock, lLevel, lName, pValue, static_cast<socklen_t>(ulLen));
}

RAXO_API int32_t RAXO_GetSockOpt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue,
                                 socklen_t *pulLen) {
    return getsockopt(lSock, lLevel, lName, pValue, pulLen);
}

RAXO_API int32_t RAXO_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst) {
    return inet_pton(lFamily, pcText, pDst);
}

}  // extern "C"
