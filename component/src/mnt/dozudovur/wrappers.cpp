// Portable wrappers: null-safe text and memory
// functions, socket forwards, ticks, delay, console output and the version
// text. Every function here is stateless and lock-free, and works before
// ORVANE_TalvoConfig as well as after ORVANE_TalvoAdaptDeInit.
#include "dozudovur_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/times.h>
#include <unistd.h>

namespace {

constexpr char kVersion[] = "Orvane DOZUDOVUR 2.1.1 build 13 sp02";
static_assert(sizeof(kVersion) == 37, "the version text is 36 characters");

// Largest destination size handed to one strcpy_s call: safeclib refuses
// (and leaves the destination untouched) above RSIZE_MAX_STR; the project's
// own layer has no such limit. Keeping the call at or below it gives the same
// result with both layers for any 32-bit size.
#if defined(RSIZE_MAX_STR)
constexpr uint64_t kMaxStrDest = RSIZE_MAX_STR;
#else
constexpr uint64_t kMaxStrDest = 0x8000;
#endif

// The three forwards that report an adapter result of 0 as the socket.
inline int32_t ZeroAsSocket(int32_t lAdapterResult, int32_t lSock)
{
    return lAdapterResult != 0 ? lAdapterResult : lSock;
}

// Clock ticks of times(NULL), cut to the low 32 bits.
inline uint32_t CurrentTick() { return static_cast<uint32_t>(static_cast<uint64_t>(times(nullptr))); }

}  // namespace

extern "C" {

/* ---------------------------------------------------------------------
 * Text and memory
 * --------------------------------------------------------------------- */

uint32_t KOR_StrLen(const char *pcText)
{
    if (pcText == nullptr) return 0;
    return static_cast<uint32_t>(strlen(pcText));
}

uint32_t KOR_StrNLen(const char *pcText, uint32_t ulLimit)
{
    if (pcText == nullptr) return 0;
    // Never reads past the limit (nor past the terminator), so a text that
    // is not terminated within ulLimit bytes is safe. The length is cut to
    // 32 bits before the comparison.
    const uint32_t ulLen = static_cast<uint32_t>(strnlen(pcText, ulLimit));
    return ulLen < ulLimit ? ulLen : ulLimit;
}

int32_t KOR_StrCmp(const char *pcFirst, const char *pcSecond)
{
    if (pcFirst == nullptr) return -1;
    if (pcSecond == nullptr) return 1;
    return static_cast<int32_t>(strcmp(pcFirst, pcSecond));
}

int32_t KOR_StrNCmp(const char *pcFirst, const char *pcSecond, uint64_t ulCount)
{
    if (pcFirst == nullptr) return -1;
    if (pcSecond == nullptr) return 1;
    return static_cast<int32_t>(strncmp(pcFirst, pcSecond, static_cast<size_t>(ulCount)));
}

int32_t KOR_StrICmp(const char *pcFirst, const char *pcSecond)
{
    if (pcFirst == nullptr) return -1;
    if (pcSecond == nullptr) return 1;
    return RAXO_StriCmp(pcFirst, pcSecond);
}

char *KOR_StrChr(const char *pcText, char cChar)
{
    if (pcText == nullptr) return nullptr;
    return const_cast<char *>(strchr(pcText, static_cast<unsigned char>(cChar)));
}

char *KOR_StrStr(const char *pcText, const char *pcPattern)
{
    if (pcText == nullptr || pcPattern == nullptr) return nullptr;
    return const_cast<char *>(strstr(pcText, pcPattern));
}

void *KOR_MemAlloc(uint32_t ulUnused1, uint8_t ucUnused2, uint32_t ulSize)
{
    (void)ulUnused1;
    (void)ucUnused2;
    return DZ_ALLOC_ZEROED(unsigned char, ulSize);
}

uint32_t KOR_MemFree(uint32_t ulUnused, void *pBlock)
{
    (void)ulUnused;
    if (pBlock == nullptr) return KOR_ERR_MEMFREE_NULL;
    DZ_FREE(pBlock);
    return 0;
}

int32_t KOR_MemCmp(const void *pFirst, const void *pSecond, uint64_t ulCount)
{
    if (pFirst == nullptr) return -1;
    if (pSecond == nullptr) return 1;
    return RAXO_MemCmp(pFirst, pSecond, static_cast<uint32_t>(ulCount));
}

/* ---------------------------------------------------------------------
 * Sockets
 * --------------------------------------------------------------------- */

uint32_t KOR_SocketInit(void) { return RAXO_InitSocket() == 1 ? KOR_OK : KOR_ERR_SOCKET_INIT; }

int32_t KOR_Socket(int32_t lFamily, int32_t lType, int32_t lProtocol) { return RAXO_Socket(lFamily, lType, lProtocol); }

int32_t KOR_CloseSocket(int32_t lSock) { return RAXO_CloseSocket(lSock); }

int32_t KOR_Bind(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen)
{
    return RAXO_Bind(lSock, pstAddr, ulAddrLen);
}

int32_t KOR_Connect(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen)
{
    return RAXO_Connect(lSock, pstAddr, ulAddrLen);
}

int32_t KOR_Listen(int32_t lSock, int32_t lBacklog) { return RAXO_Listen(lSock, lBacklog); }

int32_t KOR_Accept(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen)
{
    return RAXO_Accept(lSock, pstAddr, pulAddrLen);
}

int32_t KOR_Getsockname(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen)
{
    return RAXO_GetSockName(lSock, pstAddr, pulAddrLen);
}

int32_t KOR_Getpeername(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen)
{
    return RAXO_GetPeerName(lSock, pstAddr, pulAddrLen);
}

int32_t KOR_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags)
{
    return RAXO_Recv(lSock, pBuf, ulLen, lFlags);
}

int32_t KOR_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags, struct sockaddr *pstFrom,
                     socklen_t *pulFromLen)
{
    return RAXO_Recvfrom(lSock, pBuf, ulLen, lFlags, pstFrom, pulFromLen);
}

int32_t KOR_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags)
{
    return RAXO_Send(lSock, pData, ulLen, lFlags);
}

int32_t KOR_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags, const struct sockaddr *pstTo,
                   uint32_t ulToLen)
{
    return RAXO_Sendto(lSock, pData, ulLen, lFlags, pstTo, ulToLen);
}

int32_t KOR_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite, fd_set *pstError, struct timeval *pstTimeout)
{
    return RAXO_Select(lNfds, pstRead, pstWrite, pstError, pstTimeout);
}

int32_t KOR_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg)
{
    return ZeroAsSocket(RAXO_IoctlSocket(lSock, lCmd, pArg), lSock);
}

int32_t KOR_Setsockopt(int32_t lSock, int32_t lLevel, int32_t lName, const void *pValue, uint32_t ulLen)
{
    return ZeroAsSocket(RAXO_SetSockOpt(lSock, lLevel, lName, pValue, ulLen), lSock);
}

int32_t KOR_Getsockopt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue, socklen_t *pulLen)
{
    return ZeroAsSocket(RAXO_GetSockOpt(lSock, lLevel, lName, pValue, pulLen), lSock);
}

int32_t KOR_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst) { return RAXO_Inet_Pton(lFamily, pcText, pDst); }

uint32_t KOR_CopySocket(uint32_t ulUnused1, uint32_t ulUnused2, int32_t lSock, int32_t *plNewSock)
{
    (void)ulUnused1;
    (void)ulUnused2;
    if (plNewSock == nullptr) return KOR_ERR_COPY_SOCKET;
    const int iNewSock = dup(lSock);  // the system's dup, not the adapter
    if (iNewSock == -1) return KOR_ERR_COPY_SOCKET;
    *plNewSock = static_cast<int32_t>(iNewSock);
    return 0;
}

int32_t KOR_GetErrorNo(void)
{
    return static_cast<int32_t>(errno);  // read only; never reset
}

/* ---------------------------------------------------------------------
 * Ticks, delay, console output, version
 * --------------------------------------------------------------------- */

const int32_t DOZUDOVUR_MSG_OVER_TIME = 1000;

int32_t KOR_TaskDelay(uint32_t ulMs) { return RAXO_SleepMs(ulMs); }

uint32_t KOR_GetTick(void) { return CurrentTick(); }

void KOR_GetCpuTick(uint32_t *pulLow, uint32_t *pulHigh)
{
    if (pulLow == nullptr || pulHigh == nullptr) return;
    *pulLow = CurrentTick();
    *pulHigh = 0;
}

int32_t kor_printf(const char *pcFormat, ...)
{
    if (pcFormat == nullptr) return -1;
    va_list stArgs;
    va_start(stArgs, pcFormat);
    const int iWritten = vprintf(pcFormat, stArgs);
    va_end(stArgs);
    return static_cast<int32_t>(iWritten);
}

uint32_t ORVANE_DOZUDOVUR_GetVersion(char *pcBuf, uint32_t ulSize)
{
    if (pcBuf == nullptr || ulSize == 0) return KOR_ERR_VERSION_ARG;
    // The destination size given to strcpy_s is the buffer size, held at or
    // below the largest size safeclib accepts (far above the 37 bytes the
    // text needs), so a large buffer still receives the text. The copy's
    // result is not examined: a buffer too small for the text is no failure.
    const uint64_t ullDestSize = ulSize < kMaxStrDest ? ulSize : kMaxStrDest;
    (void)strcpy_s(pcBuf, static_cast<size_t>(ullDestSize), kVersion);
    pcBuf[ulSize - 1] = '\0';
    return 0;
}

}  // extern "C"
