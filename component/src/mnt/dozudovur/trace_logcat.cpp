// KOR_TraceToLogcat: a trace sink that puts the lines of one send into one
// record of the Android log. An app's stdout and stderr go nowhere on a
// device, so the default printf route is invisible there.
//
// Builds without the log library (Linux without DOZUDOVUR_LOGCAT) keep the
// exported name, so that a host's code and link line are the same on every
// build: there the records go to stderr, as the log library's own host build
// does with them.
#include "dozudovur_internal.h"

#include <cstdio>

#if defined(DOZUDOVUR_LOGCAT)
#include <android/log.h>
#endif

namespace {

// Text bytes of one record. One send's three lines take at most 63, so a
// send is always one record; longer texts come only from a host's own call.
constexpr uint32_t kRecordMax = 1023;

// Bytes of the next piece of a text with ulLeft bytes left: all of it when
// it fits in one record, else up to and including the last '\n' that fits,
// else as much as fits.
uint32_t PieceLen(const char *pcText, uint32_t ulLeft)
{
    if (ulLeft <= kRecordMax) return ulLeft;
    for (uint32_t i = kRecordMax; i > 0; --i) {
        if (pcText[i - 1] == '\n') return i;
    }
    return kRecordMax;
}

// Copies a piece into acOut without its '\r's and without a last '\n';
// returns the bytes copied (acOut has room for kRecordMax of them).
uint32_t CleanPiece(const char *pcPiece, uint32_t ulLen, char *acOut)
{
    uint32_t ulOut = 0;
    for (uint32_t i = 0; i < ulLen; ++i) {
        if (pcPiece[i] != '\r') acOut[ulOut++] = pcPiece[i];
    }
    if (ulOut > 0 && acOut[ulOut - 1] == '\n') --ulOut;
    return ulOut;
}

// Writes one record of ulLen bytes; acText has room for two bytes more.
void WriteRecord(char *acText, uint32_t ulLen)
{
#if defined(DOZUDOVUR_LOGCAT)
    acText[ulLen] = '\0';
    (void)__android_log_write(ANDROID_LOG_DEBUG, "dozudovur", acText);
#else
    acText[ulLen] = '\n';
    (void)fwrite(acText, 1, ulLen + 1U, stderr);
#endif
}

}  // namespace

extern "C" {

DOZUDOVUR_API void KOR_TraceToLogcat(const char *pcLines, uint32_t ulLen, void *pArg)
{
    (void)pArg;
    if (pcLines == nullptr || ulLen == 0) return;
    char acRecord[kRecordMax + 2];
    for (uint32_t ulDone = 0; ulDone < ulLen;) {
        const uint32_t ulPiece = PieceLen(pcLines + ulDone, ulLen - ulDone);
        WriteRecord(acRecord, CleanPiece(pcLines + ulDone, ulPiece, acRecord));
        ulDone += ulPiece;
    }
}

}  // extern "C"
