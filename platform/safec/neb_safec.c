/* The project's own bounds-checked functions, for targets without safeclib. */
#include "neb_safec.h"

#include <errno.h>
#include <string.h>

/* Each function first refuses a destination it cannot write to, then answers other violations by
   overwriting the destination and returning EINVAL or ERANGE, and only then does the plain copy or
   fill. The overlap test treats its arguments as half-open ranges, so adjacent ranges, or two
   empty ones, do not overlap. */
static int overlaps(const void *a, size_t alen, const void *b, size_t blen)
{
    const char *pa = (const char *)a;
    const char *pb = (const char *)b;
    return pa < pb + blen && pb < pa + alen;
}

neb_errno_t memcpy_s(void *dest, neb_rsize_t destsz, const void *src, neb_rsize_t count)
{
    if (dest == NULL || destsz > NEB_RSIZE_MAX)
        return EINVAL;
    if (src == NULL || count > NEB_RSIZE_MAX || count > destsz || overlaps(dest, count, src, count)) {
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
    /* The scan stops at destsz: with destsz 4, "abc" gives 3 and fits with its terminator, while
       "abcd" gives 4 and ends in ERANGE. */
    size_t len = strnlen(src, destsz);
    if (len >= destsz || overlaps(dest, destsz, src, len + 1)) {
        dest[0] = '\0';
        return len >= destsz ? ERANGE : EINVAL;
    }
    memcpy(dest, src, len + 1);
    return 0;
}
