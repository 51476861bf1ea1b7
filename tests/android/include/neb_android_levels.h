/* Marks a function that glibc's headers declare as missing from bionic
 * below an API level (or at every level): a call then fails to compile, as
 * it does against the NDK's headers, which do not declare it there. */
#ifndef NEB_ANDROID_LEVELS_H
#define NEB_ANDROID_LEVELS_H
#define NEB_ANDROID_NEVER(fn) extern __typeof__(fn) fn __attribute__((__unavailable__("bionic has no " #fn)))
#define NEB_ANDROID_SINCE(fn, level)                                                                                   \
    extern __typeof__(fn) fn __attribute__((__availability__(android, strict, introduced = level)))
#endif
