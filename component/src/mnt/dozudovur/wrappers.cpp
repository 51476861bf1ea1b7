#include "dozudovur_internal.h"

namespace {
constexpr char kVersion[] = "Orvane DOZUDOVUR 2.1.1 build 13 sp02";
}

extern "C" uint32_t ORVANE_DOZUDOVUR_GetVersion(char *pcBuf, uint32_t ulSize)
{
    if (pcBuf == nullptr || ulSize == 0) return 1;
    (void)strcpy_s(pcBuf, ulSize, kVersion);
    pcBuf[ulSize - 1] = '\0';
    return 0;
}
