/* A host written with the older include style, built through
 * neb::dozudovur_flat_includes: it keeps compiling and linking. */
#include <talvo_adapt.h>

#include <stdio.h>

int main(void)
{
    char acVersion[64];
    if (ORVANE_DOZUDOVUR_GetVersion(acVersion, (uint32_t)sizeof acVersion) != KOR_OK) return 1;
    printf("consumer_flat: %s\n", acVersion);
    return 0;
}
