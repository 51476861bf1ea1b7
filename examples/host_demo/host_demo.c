/* Demo host: links the library and prints its version (grows with the framework). */
#include <stdio.h>
#include <talvo_adapt.h>

int main(void)
{
    char version[64];
    ORVANE_DOZUDOVUR_GetVersion(version, sizeof version);
    printf("%s\n", version);
    return 0;
}
