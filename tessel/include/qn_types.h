// Basic types shared by every area of quiltnet.
#ifndef QN_TYPES_H
#define QN_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 0 or a negative errno value.
typedef int32_t QN_ERR_T;
// A byte count or a negative errno value.
typedef int32_t QN_LEN_ERR_T;
// Allocation flags of the pools; bit 0 asks for zeroed blocks.
typedef uint32_t QN_GFP_T;

#define QN_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// The structure that holds `member` at address `ptr`.
#define QN_CONTAINER_OF(ptr, type, member)                                                                             \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

#endif
