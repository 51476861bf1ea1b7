/* A C11 host of the installed library: the public header must be C-clean. */
#include <dozudovur/talvo_adapt.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char acVersion[128];
    uint32_t ulRet = ORVANE_DOZUDOVUR_GetVersion(acVersion, (uint32_t)sizeof acVersion);
    if (ulRet != 0 || acVersion[0] == '\0') {
        fprintf(stderr, "consumer_c: ORVANE_DOZUDOVUR_GetVersion returned %u\n", (unsigned)ulRet);
        return 1;
    }
    if (KOR_StrLen("dozudovur") != 9 || KOR_StrLen(acVersion) != (uint32_t)strlen(acVersion)) {
        fprintf(stderr, "consumer_c: KOR_StrLen gave a wrong length\n");
        return 1;
    }
    if (DOZUDOVUR_MSG_OVER_TIME != 1000 || g_ulPidNum != 0 || g_ulFidNum != 0) {
        fprintf(stderr, "consumer_c: unexpected exported data\n");
        return 1;
    }
    /* The adapter comes with the package: call it directly too. */
    uint32_t ulStart = RAXO_GetSysRunTime();
    (void)RAXO_SleepMs(1);
    if ((uint32_t)(RAXO_GetSysRunTime() - ulStart) > 60000U) {
        fprintf(stderr, "consumer_c: run time went backwards\n");
        return 1;
    }
    printf("consumer_c: %s\n", acVersion);
    return 0;
}
