/* Debian's glibc <semaphore.h> with bionic's API levels: sem_clockwait from
 * API level 30, sem_timedwait_monotonic_np (bionic only) from 28. */
#include_next <semaphore.h>

#ifndef NEB_ANDROID_CHECK_SEMAPHORE_H
#define NEB_ANDROID_CHECK_SEMAPHORE_H
#include "neb_android_levels.h"

#ifdef __cplusplus
extern "C" {
#endif
#if __ANDROID_API__ >= 28
struct timespec;
int sem_timedwait_monotonic_np(sem_t *__sem, const struct timespec *__ts);
#endif
#if defined(__USE_GNU)
NEB_ANDROID_SINCE(sem_clockwait, 30);
#endif
#ifdef __cplusplus
}
#endif
#endif
