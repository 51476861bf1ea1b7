/* Included before every source of the Android compile check: bionic's
 * errno is (*__errno()), where glibc's headers would call
 * __errno_location(). */
#define __errno_location __errno
