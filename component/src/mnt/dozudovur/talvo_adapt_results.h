/*
 * talvo_adapt_results.h - the result codes' conventions, the codes every
 * subsystem shares, and their texts.
 *
 * Results are unsigned 32-bit codes, KOR_OK (0) for success. Each
 * operation lists its results as @retval lines in the order it checks
 * them: the first failing check decides the result. Each subsystem's
 * header opens with its own codes, in one family:
 *
 *   family          who returns it                                header
 *   0               KOR_OK: success of every operation that       this one
 *                   returns a code
 *   3 to 8          ORVANE_TalvoConfig (ORVANE_CFG_ERR_*)          talvo_adapt_framework.h
 *   0x2014xxxx      registrations, self-task deletion              talvo_adapt_framework.h,
 *                                                                  talvo_adapt_selftask.h
 *   0x2004xxxx      messages, health, traces                       talvo_adapt_framework.h,
 *                                                                  talvo_adapt_health.h
 *   0x2006xxxx      timers and timer groups                        talvo_adapt_timer.h
 *   0x2005xxxx      named queues and their building blocks         talvo_adapt_queue.h,
 *                                                                  talvo_adapt_queue_blocks.h
 *   0x1B to 0x24    the self-task register and create functions    talvo_adapt_selftask.h
 *   1, 0xFFFFFFFF   a few paths of several subsystems              each call's header
 *
 * One number may mean different things in different calls (1, 3 to 8,
 * 0xFFFFFFFF); KOR_ResultText names each meaning. Some operations return a
 * count or a length instead of a code (the self-task register functions,
 * KOR_QueueGetMsgNum, KOR_QueueRead): their @retval lines say so, and the
 * caller looks at the call before it reads the value as a code.
 */
#ifndef TALVO_ADAPT_RESULTS_H
#define TALVO_ADAPT_RESULTS_H

#include <stdint.h>

/* Marks what the library exports. */
#if defined(_WIN32)
#define DOZUDOVUR_API
#else
#define DOZUDOVUR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Success of every operation that returns a code. */
#define KOR_OK 0U

/* The generic failure: the priority table of KOR_RegisterMsgTaskPrio, the
 * trace sink's lock of KOR_SetTraceSink. */
#define KOR_ERR_FAIL 0xFFFFFFFFU

/**
 * @brief A short fixed English text for a result of this library.
 *
 * Every code named by a *_ERR_* macro of the public headers has a text; a
 * number that means different things in different calls (1, 3 to 8,
 * 0xFFFFFFFF) gets one text naming each meaning with its calls, and 2,
 * which is only ever a count, says so. 0 is "success": what a 0 means
 * besides (an empty start-up table, a timer handle already set, an empty
 * queue) is in the @retval lines of those calls. Counts (self-task counts,
 * bytes read, queue counts) are no codes: look at the call first. Any
 * thread, any time.
 *
 * @param ulResult  a result
 * @return the text, static, never null; "unknown result" for a value that is
 *         no code of this library
 */
DOZUDOVUR_API const char *KOR_ResultText(uint32_t ulResult);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_RESULTS_H */
