// The one option of a benchmark that takes a single count, `NAME N`.
#ifndef BENCH_COUNT_OPTION_H
#define BENCH_COUNT_OPTION_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The count given with `name` (at least 1), fallback when it is not given;
// -1, with the usage printed, for any other argument.
inline int CountOption(int argc, char **argv, const char *name, int fallback)
{
    int count = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0 && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [%s N]\n", argv[0], name);
            return -1;
        }
    }
    return count;
}

#endif
