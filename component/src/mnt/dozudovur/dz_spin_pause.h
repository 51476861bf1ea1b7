/*
 * The pause between two tries of a spin, for the library and the adapter
 * alike. Header-only and inline: it exports no symbol and needs nothing
 * but the compiler.
 *
 * The instruction per architecture:
 *  - x86: pause, which tells the core that this is a spin (no memory-order
 *    mis-speculation when the awaited line changes) and leaves the sibling
 *    hyper-thread the execution units, for some tens of cycles (over a
 *    hundred on recent cores).
 *  - 64-bit Arm: isb. The yield hint only matters to cores with hardware
 *    threads, which hardly any Arm core has: elsewhere it retires as a
 *    no-op, and a spin of yields comes back to the awaited line at once,
 *    over and over. isb waits for the pipeline to drain, a few dozen
 *    cycles, without touching memory: a real pause on every core.
 *  - 32-bit Arm: yield (isb there needs ARMv7 and gains little on the
 *    small cores that run 32-bit code).
 *  - elsewhere: a compiler barrier, so that the loop is at least not
 *    folded away.
 */
#ifndef DZ_SPIN_PAUSE_H
#define DZ_SPIN_PAUSE_H

#include <cstdint>

namespace dz {

// ulCount pauses in a row, with no memory access.
inline void SpinPause(uint32_t ulCount)
{
    for (uint32_t i = 0; i < ulCount; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("isb" ::: "memory");
#elif defined(__arm__)
        __asm__ __volatile__("yield" ::: "memory");
#else
        __asm__ __volatile__("" ::: "memory");
#endif
    }
}

}  // namespace dz

#endif
