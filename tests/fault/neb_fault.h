/*
 * neb_fault: a test-only library that interposes the adapter's RAXO_
 * operations. Linked into a test before libneb_os_adapter.so, its RAXO_
 * definitions win the dynamic symbol lookup of libneb_dozudovur.so; each one
 * counts the call, optionally records its arguments, and either forwards to
 * the real adapter operation (found with dlsym(RTLD_NEXT)) or, when a rule
 * says so, returns a chosen value without calling it. The production adapter
 * is untouched by it. See tests/README.md.
 *
 * Operation names are the adapter's, e.g. "RAXO_MemTypeMallocD". For an
 * operation that returns a pointer, a forced value of 0 means null. For one
 * that returns nothing the call is just skipped.
 */
#ifndef NEB_FAULT_H
#define NEB_FAULT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every rule, count and recording. */
void neb_fault_reset(void);

/* The nth call of op from now on (1 = the next one) returns value instead of
 * running. Several rules may be active at once, for the same or other ops. */
void neb_fault_fail_nth(const char *op, uint32_t nth, int64_t value);

/* Every call of op from the nth on returns value instead of running. */
void neb_fault_fail_from(const char *op, uint32_t nth, int64_t value);

/* Removes the rules of one operation (its count stays). */
void neb_fault_clear(const char *op);

/* Calls of op since the last reset (forwarded and failed alike). */
uint32_t neb_fault_calls(const char *op);

/* Recording of calls with their arguments: off by default. */
typedef struct neb_fault_call_t {
    const char *op;       /* operation name (static string) */
    uint64_t args[6];     /* arguments in order, pointers and integers widened */
    uint32_t argc;
    int64_t result;       /* what the caller got (0 for void operations) */
    int failed;           /* 1 when a rule made this call fail */
    uint64_t thread;      /* pthread_self() of the caller */
} neb_fault_call_t;

void neb_fault_record(int on);
/* Copies up to max recorded calls, oldest first; returns how many were recorded. */
size_t neb_fault_recorded(neb_fault_call_t *out, size_t max);

#ifdef __cplusplus
}
#endif

#endif /* NEB_FAULT_H */
