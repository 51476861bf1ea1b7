// The bare ring the library's FID loop comes down to, for the benchmarks
// that compare with it: 100 slots, a counting semaphore of free slots and
// one of stored messages, a mutex for the senders, one consumer thread.
#ifndef BENCH_RING_H
#define BENCH_RING_H

#include <pthread.h>
#include <semaphore.h>

#include <cstdlib>
#include <thread>

template <typename T> struct BareRing {
    static constexpr int kSlots = 100;
    sem_t free, msg;
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    T *slot[kSlots] = {};
    int w = 0, r = 0;
    std::thread thread;  // the consumer, started by the user
    BareRing()
    {
        sem_init(&free, 0, kSlots);
        sem_init(&msg, 0, 0);
    }
    ~BareRing()
    {
        for (T *m : slot) std::free(m);
        sem_destroy(&free);
        sem_destroy(&msg);
    }
    BareRing(const BareRing &) = delete;
    BareRing &operator=(const BareRing &) = delete;
    // A malloc'd block, waiting while every slot is taken.
    void Push(T *m)
    {
        while (sem_wait(&free) != 0) {
        }
        pthread_mutex_lock(&mu);
        slot[w] = m;
        w = (w + 1) % kSlots;
        pthread_mutex_unlock(&mu);
        sem_post(&msg);
    }
    // The consumer: waits for the next stored block (or a bare post).
    void WaitForOne()
    {
        while (sem_wait(&msg) != 0) {
        }
    }
    // The consumer, after WaitForOne: takes the oldest block.
    T *Take()
    {
        T *m = slot[r];
        slot[r] = nullptr;
        r = (r + 1) % kSlots;
        return m;
    }
    // The consumer, once done with the block it took.
    void Release(T *m)
    {
        std::free(m);
        sem_post(&free);
    }
};

#endif  // BENCH_RING_H
