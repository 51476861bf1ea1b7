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
    const char *op;   /* operation name (static string) */
    uint64_t args[6]; /* arguments in order, pointers and integers widened */
    uint32_t argc;
    int64_t result;  /* what the caller got (0 for void operations) */
    int failed;      /* 1 when a rule made this call fail */
    uint64_t thread; /* pthread_self() of the caller */
} neb_fault_call_t;

void neb_fault_record(int on);
/* Copies up to max recorded calls, oldest first; returns how many were recorded. */
size_t neb_fault_recorded(neb_fault_call_t *out, size_t max);

/* ---- Sweeps and inspection ---- */

/* Details of the functions above:
 *  - nth counts from 1; an nth of 0 is taken as 1 (the next call).
 *  - "From now" is the op's count when the rule is set; a call made by another
 *    thread at that moment may fall on either side.
 *  - When several rules match one call, the one set first gives the value.
 *  - neb_fault_reset clears the recorded calls but keeps the recording switch
 *    as neb_fault_record last set it.
 *  - Calls are recorded when they return (a blocking call after the calls that
 *    returned while it waited), but only if recording was on when they began.
 *  - Signed arguments are sign-extended to 64 bits, so (int64_t)args[i] gives
 *    them back; unsigned ones and pointers are zero-extended.
 *  - neb_fault_recorded returns the number of calls held in the buffer, which
 *    may exceed max (call it with max 0 to size the copy).
 */

/* Calls of op since the last reset that a rule made fail (not forwarded). A
 * sweep checks it after each run: 1 means the call it meant to fail happened. */
uint32_t neb_fault_failures(const char *op);

/* As neb_fault_fail_nth and neb_fault_fail_from, and the failed call also
 * sets errno to err (the adapter's operations report -1 with errno set, e.g.
 * RAXO_SemWaitTimeOut's ETIMEDOUT). The plain functions leave errno alone. */
void neb_fault_fail_nth_errno(const char *op, uint32_t nth, int64_t value, int err);
void neb_fault_fail_from_errno(const char *op, uint32_t nth, int64_t value, int err);

/* Sum of neb_fault_calls over n operation names: the size of a sweep over a
 * group of operations (e.g. every allocation and initialisation). */
uint32_t neb_fault_total_calls(const char *const *ops, size_t n);

/* 1 when op is an operation the library interposes, else 0. The functions
 * that take an operation name report an unknown name on standard error and
 * abort, so that a misspelt name never passes silently; this one does not. */
int neb_fault_is_op(const char *op);

/* The interposed operations, in the header's order: count and names. */
size_t neb_fault_op_count(void);
const char *neb_fault_op_name(size_t index); /* null past the end */

/* The recording buffer holds the first NEB_FAULT_RECORD_CAPACITY calls after
 * a reset; calls past that are counted here but not kept. */
#define NEB_FAULT_RECORD_CAPACITY 65536U
uint64_t neb_fault_record_dropped(void);

#ifdef __cplusplus
}
#endif

#endif /* NEB_FAULT_H */
