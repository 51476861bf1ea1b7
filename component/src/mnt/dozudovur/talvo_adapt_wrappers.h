/*
 * talvo_adapt_wrappers.h - portable wrappers: text, memory, sockets, ticks, delay,
 * console output and the version text.
 */
#ifndef TALVO_ADAPT_WRAPPERS_H
#define TALVO_ADAPT_WRAPPERS_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ----
 *
 * The wrappers return what the function or operation they wrap returns;
 * their own codes are these.
 */
#define KOR_ERR_MEMFREE_NULL 0xFFFFFFFFU /* KOR_MemFree: null block */
#define KOR_ERR_SOCKET_INIT  1U          /* KOR_SocketInit: the adapter's socket layer did not start */
#define KOR_ERR_COPY_SOCKET  1U          /* KOR_CopySocket: null slot, or dup failed */
#define KOR_ERR_VERSION_ARG  1U          /* ORVANE_DOZUDOVUR_GetVersion: null buffer or size 0 */

/* ========================================================================
 * Portable wrappers: text and memory
 *
 * Null-safe text and memory functions: no state, no lock; any thread, any
 * time, before start-up and after shut-down too. Each tests its pointers
 * first and answers a null with a fixed result; otherwise it hands the
 * work to the standard function or adapter operation named. The
 * comparisons return -1 for a null first pointer (whatever the second), 1
 * for a null second one, else the underlying result unchanged (only 0 and
 * the sign carry meaning).
 * ======================================================================== */

/* Length of pcText without its terminator (strlen), cut to 32 bits; null: 0. */
DOZUDOVUR_API uint32_t KOR_StrLen(const char *pcText);
/* The smaller of pcText's length and ulLimit, reading at most ulLimit bytes
 * (no terminator needed within them); null text or limit 0: 0. */
DOZUDOVUR_API uint32_t KOR_StrNLen(const char *pcText, uint32_t ulLimit);
/* strcmp(pcFirst, pcSecond); null first: -1, else null second: 1. */
DOZUDOVUR_API int32_t KOR_StrCmp(const char *pcFirst, const char *pcSecond);
/* strncmp over at most ulCount bytes (all 64 bits passed on); nulls as KOR_StrCmp. */
DOZUDOVUR_API int32_t KOR_StrNCmp(const char *pcFirst, const char *pcSecond, uint64_t ulCount);
/* Case-insensitive comparison through RAXO_StriCmp; nulls as KOR_StrCmp. */
DOZUDOVUR_API int32_t KOR_StrICmp(const char *pcFirst, const char *pcSecond);
/* First occurrence of cChar in pcText (strchr with the unsigned byte value),
 * or null; 0 finds the terminator. Null text: null. */
DOZUDOVUR_API char *KOR_StrChr(const char *pcText, char cChar);
/* First occurrence of pcPattern in pcText (strstr), or null; an empty
 * pattern finds the start. Null text, then null pattern: null. */
DOZUDOVUR_API char *KOR_StrStr(const char *pcText, const char *pcPattern);
/* A zero-filled block of ulSize bytes from the tracked allocator (it shows
 * in the leak report until KOR_MemFree), or null when there is none or the
 * fill is refused (the block is freed again). A size of 0 is passed on. The
 * first two arguments are not used. */
DOZUDOVUR_API void *KOR_MemAlloc(uint32_t ulUnused1, uint8_t ucUnused2, uint32_t ulSize);
/**
 * @brief Releases a block of KOR_MemAlloc (RAXO_MemTypeFreeD, memory type 0).
 * @param ulUnused  not used
 * @param pBlock    the block
 * @retval KOR_ERR_MEMFREE_NULL  pBlock is null: nothing released
 * @retval KOR_OK                released
 */
DOZUDOVUR_API uint32_t KOR_MemFree(uint32_t ulUnused, void *pBlock);
/* RAXO_MemCmp over the low 32 bits of ulCount (2^32 + 1 compares one byte,
 * 2^32 none and gives 0); nulls as KOR_StrCmp. */
DOZUDOVUR_API int32_t KOR_MemCmp(const void *pFirst, const void *pSecond, uint64_t ulCount);

/* ========================================================================
 * Portable wrappers: sockets
 *
 * The adapter's socket operations under KOR_ names: no state, no lock; any
 * thread, any time. No pointer is checked or read (the adapter and the
 * system answer a bad one, normally -1 with errno EFAULT). Unless said
 * otherwise each calls the RAXO_ operation named with its arguments
 * unchanged and returns its result unchanged (a descriptor, a byte count,
 * 0, or -1 with errno set).
 * ======================================================================== */

/**
 * @brief Starts the adapter's socket layer (RAXO_InitSocket).
 * @retval KOR_ERR_SOCKET_INIT  RAXO_InitSocket returned anything but 1 (its success)
 * @retval KOR_OK               started
 */
DOZUDOVUR_API uint32_t KOR_SocketInit(void);
/* RAXO_Socket(family, type, protocol): the new descriptor, or -1. */
DOZUDOVUR_API int32_t KOR_Socket(int32_t lFamily, int32_t lType, int32_t lProtocol);
/* RAXO_CloseSocket(socket): 0, or -1. */
DOZUDOVUR_API int32_t KOR_CloseSocket(int32_t lSock);
/* RAXO_Bind(socket, address, address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Bind(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen);
/* RAXO_Connect(socket, address, address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Connect(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen);
/* RAXO_Listen(socket, backlog): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Listen(int32_t lSock, int32_t lBacklog);
/* RAXO_Accept(socket, address buffer, in/out address length; both may be
 * null): the connected descriptor, or -1. */
DOZUDOVUR_API int32_t KOR_Accept(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
/* RAXO_GetSockName(socket, address buffer, in/out address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Getsockname(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
/* RAXO_GetPeerName(socket, address buffer, in/out address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Getpeername(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
/* RAXO_Recv(socket, buffer, length, flags): bytes received, 0 at the peer's
 * orderly close, or -1. */
DOZUDOVUR_API int32_t KOR_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags);
/* RAXO_Recvfrom(socket, buffer, length, flags, source address buffer,
 * in/out address length): bytes received, or -1. */
DOZUDOVUR_API int32_t KOR_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags, struct sockaddr *pstFrom,
                                   socklen_t *pulFromLen);
/* RAXO_Send(socket, data, length, flags): bytes sent, or -1. */
DOZUDOVUR_API int32_t KOR_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags);
/* RAXO_Sendto(socket, data, length, flags, address, address length): bytes
 * sent, or -1. */
DOZUDOVUR_API int32_t KOR_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags,
                                 const struct sockaddr *pstTo, uint32_t ulToLen);
/* RAXO_Select(highest descriptor + 1, read, write and error sets, time-out;
 * any may be null): ready descriptors, 0 at the time-out, or -1. */
DOZUDOVUR_API int32_t KOR_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite, fd_set *pstError,
                                 struct timeval *pstTimeout);

/*
 * These three return the socket descriptor passed in place of the adapter's
 * success (0), and any other adapter result (-1 on failure) unchanged: with
 * a descriptor of 0 the two cannot be told apart.
 */
/* RAXO_IoctlSocket(socket, command, command's argument). */
DOZUDOVUR_API int32_t KOR_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg);
/* RAXO_SetSockOpt(socket, level, option name, value, value length). */
DOZUDOVUR_API int32_t KOR_Setsockopt(int32_t lSock, int32_t lLevel, int32_t lName, const void *pValue, uint32_t ulLen);
/* RAXO_GetSockOpt(socket, level, option name, value buffer, in/out length). */
DOZUDOVUR_API int32_t KOR_Getsockopt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue, socklen_t *pulLen);

/* RAXO_Inet_Pton(family, address text, destination): 1 converted, 0 no
 * address of the family, -1 an unknown family. */
DOZUDOVUR_API int32_t KOR_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst);
/**
 * @brief Duplicates a socket descriptor with the system's dup (not through the adapter).
 *
 * The new descriptor refers to the same open socket and is closed separately.
 *
 * @param ulUnused1  not used
 * @param ulUnused2  not used
 * @param lSock      the descriptor
 * @param plNewSock  receives the new descriptor
 * @retval KOR_ERR_COPY_SOCKET  plNewSock is null: dup not called
 * @retval KOR_ERR_COPY_SOCKET  dup failed (a closed or invalid descriptor): *plNewSock untouched
 * @retval KOR_OK               *plNewSock holds the new descriptor
 */
DOZUDOVUR_API uint32_t KOR_CopySocket(uint32_t ulUnused1, uint32_t ulUnused2, int32_t lSock, int32_t *plNewSock);
/* The calling thread's errno, read without resetting it. */
DOZUDOVUR_API int32_t KOR_GetErrorNo(void);

/* ========================================================================
 * Portable wrappers: ticks, delay, console output, version
 *
 * No state, no lock; any thread, any time. A tick is one period of the
 * counter that times() returns (sysconf(_SC_CLK_TCK) per second).
 * ======================================================================== */

/* Exported read-only constant, 1000; the library itself never reads it. */
DOZUDOVUR_API extern const int32_t DOZUDOVUR_MSG_OVER_TIME; /* 1000 */

/* Sleeps ulMs milliseconds through RAXO_SleepMs (0 passed on) and returns
 * its result unchanged (0 with this project's adapter). */
DOZUDOVUR_API int32_t KOR_TaskDelay(uint32_t ulMs);
/* The current tick count, times(NULL) cut to its low 32 bits. */
DOZUDOVUR_API uint32_t KOR_GetTick(void);
/* The tick count (as KOR_GetTick) to *pulLow and 0 to *pulHigh; with either
 * pointer null neither is written. */
DOZUDOVUR_API void KOR_GetCpuTick(uint32_t *pulLow, uint32_t *pulHigh);
/* vprintf(format, arguments) to standard output (no flush), its result
 * unchanged: the bytes written, or negative on an output error. Null
 * format: -1, nothing printed. */
DOZUDOVUR_API int32_t kor_printf(const char *pcFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/**
 * @brief Copies the version text "Orvane DOZUDOVUR 2.1.1 build 13 sp02" (36 characters) into pcBuf.
 *
 * Nothing is written past ulSize bytes, and pcBuf[ulSize - 1] is 0 on
 * return. A buffer of 37 bytes or more holds the whole text; a shorter one
 * holds an empty text (pcBuf[0] is 0) and the result is still KOR_OK.
 *
 * @param pcBuf   the buffer
 * @param ulSize  its size in bytes
 * @retval KOR_ERR_VERSION_ARG  pcBuf is null or ulSize is 0: nothing written
 * @retval KOR_OK               copied (or emptied, see above)
 */
DOZUDOVUR_API uint32_t ORVANE_DOZUDOVUR_GetVersion(char *pcBuf, uint32_t ulSize);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_WRAPPERS_H */
