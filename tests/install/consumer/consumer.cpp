// A C++ host of the installed library.
#include <dozudovur/talvo_adapt.h>

#include <cstdio>
#include <string>

int main()
{
    char version[128] = {};
    if (ORVANE_DOZUDOVUR_GetVersion(version, sizeof version) != 0) {
        std::fprintf(stderr, "consumer_cxx: ORVANE_DOZUDOVUR_GetVersion failed\n");
        return 1;
    }
    const std::string text(version);
    if (text.empty() || KOR_StrLen(text.c_str()) != text.size() || KOR_StrLen("dozudovur") != 9) {
        std::fprintf(stderr, "consumer_cxx: KOR_StrLen gave a wrong length\n");
        return 1;
    }
    if (DOZUDOVUR_MSG_OVER_TIME != 1000 || g_ulPidNum != 0) {
        std::fprintf(stderr, "consumer_cxx: unexpected exported data\n");
        return 1;
    }
    const uint32_t start = RAXO_GetSysRunTime();
    (void)RAXO_SleepMs(1);
    if (static_cast<uint32_t>(RAXO_GetSysRunTime() - start) > 60000U) {
        std::fprintf(stderr, "consumer_cxx: run time went backwards\n");
        return 1;
    }
    std::printf("consumer_cxx: %s\n", text.c_str());
    return 0;
}
