/* The public records' layout as compiled in C (record_layout_c.c): one
 * entry per record ("Record", offset 0, its size) and per field
 * ("Record.field", its offset and size). */
#ifndef DZ_RECORD_LAYOUT_C_H
#define DZ_RECORD_LAYOUT_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DzCLayout {
    const char *pcName;
    size_t ulOffset;
    size_t ulSize;
} DzCLayout;

extern const DzCLayout g_astCLayout[];
extern const size_t g_ulCLayoutCount;

#ifdef __cplusplus
}
#endif

#endif
