/* Debian's glibc <pthread.h> with bionic's API levels: no cancellation at
 * all, and the functions below only from the level given. */
#include_next <pthread.h>

#ifndef NEB_ANDROID_CHECK_PTHREAD_H
#define NEB_ANDROID_CHECK_PTHREAD_H
#include "neb_android_levels.h"

#ifdef __cplusplus
extern "C" {
#endif
NEB_ANDROID_NEVER(pthread_cancel);
NEB_ANDROID_NEVER(pthread_setcancelstate);
NEB_ANDROID_NEVER(pthread_setcanceltype);
NEB_ANDROID_NEVER(pthread_testcancel);
NEB_ANDROID_SINCE(pthread_attr_setinheritsched, 28);
NEB_ANDROID_SINCE(pthread_attr_getinheritsched, 28);
NEB_ANDROID_SINCE(pthread_setschedprio, 28);
#if defined(__USE_GNU)
NEB_ANDROID_SINCE(pthread_getname_np, 26);
NEB_ANDROID_SINCE(pthread_cond_clockwait, 30);
NEB_ANDROID_SINCE(pthread_mutex_clocklock, 30);
NEB_ANDROID_SINCE(pthread_rwlock_clockrdlock, 30);
NEB_ANDROID_SINCE(pthread_rwlock_clockwrlock, 30);
#endif
#ifdef __cplusplus
}
#endif
#endif
