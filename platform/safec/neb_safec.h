/*
 * Bounds-checked memcpy_s, memset_s and strcpy_s with the C11 semantics:
 * the destination's size comes first, nothing is ever written past it, and
 * a violation is reported through the result (non-zero) without aborting.
 *
 * On Debian these come from safeclib. Targets without it (Android, where the
 * platform brings its own) build the project's small layer instead, selected
 * with the CMake option DOZUDOVUR_OWN_SAFEC.
 */
#ifndef NEB_SAFEC_H
#define NEB_SAFEC_H

#if defined(NEB_OWN_SAFEC)

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int neb_errno_t;
typedef size_t neb_rsize_t;

/* Largest size accepted; a larger one is taken as a wrapped negative value. */
#define NEB_RSIZE_MAX (SIZE_MAX >> 1)

/* Copies count bytes. On a violation (null pointer, a size above
 * NEB_RSIZE_MAX, count above destsz, overlapping ranges) the destination is
 * zero-filled up to destsz when it can be, and non-zero is returned. */
__attribute__((visibility("default"))) neb_errno_t memcpy_s(void *dest, neb_rsize_t destsz, const void *src,
                                                            neb_rsize_t count);
/* Fills count bytes with ch. When count exceeds destsz, destsz bytes are
 * filled and non-zero is returned. */
__attribute__((visibility("default"))) neb_errno_t memset_s(void *dest, neb_rsize_t destsz, int ch, neb_rsize_t count);
/* Copies the text with its terminator. When it does not fit (or on any other
 * violation) dest[0] becomes 0 when it can be written, and non-zero is
 * returned. */
__attribute__((visibility("default"))) neb_errno_t strcpy_s(char *dest, neb_rsize_t destsz, const char *src);

#ifdef __cplusplus
}
#endif

#else /* safeclib */

#include <safe_mem_lib.h>
#include <safe_str_lib.h>

#endif

#endif /* NEB_SAFEC_H */
