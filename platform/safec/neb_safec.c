/* The project's own bounds-checked functions, for targets without safeclib. */
#include "neb_safec.h"

#include <errno.h>
#include <string.h>

/* Half-open ranges: ones that merely touch do not overlap. With 4 bytes each, starts 0 and 4 pass,
   0 and 3 clash. */
static int Overlaps(const void *pA, size_t ulALen, const void *pB, size_t ulBLen)
{
    const char *pcA = (const char *)pA;
    const char *pcB = (const char *)pB;
    return pcA < pcB + ulBLen && pcB < pcA + ulALen;
}

neb_errno_t memcpy_s(void *dest, neb_rsize_t destsz, const void *src, neb_rsize_t count)
{
    if (dest == NULL || destsz > NEB_RSIZE_MAX)
        return EINVAL;
    /* Only the count bytes to be copied are compared, so both ranges may share a buffer. A null
       src fails even when count is 0. */
    if (src == NULL || count > NEB_RSIZE_MAX || count > destsz || Overlaps(dest, count, src, count)) {
        /* On overlap this also wipes the part of src that lies inside dest. */
        memset(dest, 0, destsz);
        return count > destsz ? ERANGE : EINVAL;
    }
    if (count != 0)
        memcpy(dest, src, count);
    return 0;
}

neb_errno_t memset_s(void *dest, neb_rsize_t destsz, int ch, neb_rsize_t count)
{
    if (dest == NULL || destsz > NEB_RSIZE_MAX)
        return EINVAL;
    if (count > NEB_RSIZE_MAX || count > destsz) {
        memset(dest, ch, destsz);
        return ERANGE;
    }
    if (count != 0)
        memset(dest, ch, count);
    return 0;
}

neb_errno_t strcpy_s(char *dest, neb_rsize_t destsz, const char *src)
{
    if (dest == NULL || destsz == 0 || destsz > NEB_RSIZE_MAX)
        return EINVAL;
    if (src == NULL) {
        dest[0] = '\0';
        return EINVAL;
    }
    /* Reads at most destsz bytes of src. With destsz 4, "abc" gives 3 and fits; "abcd" gives 4,
       leaving no room for the terminator. */
    size_t ulLen = strnlen(src, destsz);
    if (ulLen >= destsz || Overlaps(dest, destsz, src, ulLen + 1)) {
        dest[0] = '\0';
        return ulLen >= destsz ? ERANGE : EINVAL;
    }
    memcpy(dest, src, ulLen + 1);
    return 0;
}
