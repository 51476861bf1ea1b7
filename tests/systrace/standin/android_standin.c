/* A stand-in for Android's libandroid.so on Linux: the four ATrace
 * functions, recording every call, and two functions of its own for the
 * test (whether a capture "records", and the calls so far). */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define STANDIN_CALLS 256

static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static char s_calls[STANDIN_CALLS][96];
static int s_count;
static int s_recording;

static void Note(const char *text)
{
    pthread_mutex_lock(&s_lock);
    if (s_count < STANDIN_CALLS) snprintf(s_calls[s_count++], sizeof s_calls[0], "%s", text);
    pthread_mutex_unlock(&s_lock);
}

__attribute__((visibility("default"))) bool ATrace_isEnabled(void)
{
    Note("isEnabled");
    return __atomic_load_n(&s_recording, __ATOMIC_RELAXED) != 0;
}

__attribute__((visibility("default"))) void ATrace_beginSection(const char *name)
{
    char text[96];
    snprintf(text, sizeof text, "begin %s", name);
    Note(text);
}

__attribute__((visibility("default"))) void ATrace_endSection(void) { Note("end"); }

__attribute__((visibility("default"))) void ATrace_setCounter(const char *name, int64_t value)
{
    char text[96];
    snprintf(text, sizeof text, "counter %s %lld", name, (long long)value);
    Note(text);
}

__attribute__((visibility("default"))) void standin_set_recording(int on)
{
    __atomic_store_n(&s_recording, on, __ATOMIC_RELAXED);
}

/* Copies the calls so far into out (count records of size bytes each) and
 * forgets them; returns how many there were. */
__attribute__((visibility("default"))) int standin_take_calls(char *out, int count, int size)
{
    pthread_mutex_lock(&s_lock);
    const int n = s_count;
    for (int i = 0; i < n && i < count; ++i) snprintf(out + (size_t)i * (size_t)size, (size_t)size, "%s", s_calls[i]);
    s_count = 0;
    pthread_mutex_unlock(&s_lock);
    return n;
}
