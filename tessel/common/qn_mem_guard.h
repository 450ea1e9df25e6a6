// The guard frame of tagged blocks and pool blocks: an 8-byte prefix before the caller's data
// and an 8-byte suffix right after it (no alignment gap, so the suffix may be unaligned).
//   prefix: u32 canary 0x4a41434b in bits 0-30 (bit 31 is the huge-page flag), u32 Size =
//           data length + 16
//   suffix: u32 canary 0x58494e47, u32 owner id in bits 0-30 and the freed flag in bit 31
#ifndef QN_MEM_GUARD_H
#define QN_MEM_GUARD_H

#include <stdint.h>
#include <string.h>

#include "tessel/include/qn_types.h"

#define QN_MEM_PREFIX_CANARY 0x4a41434bU
#define QN_MEM_SUFFIX_CANARY 0x58494e47U
#define QN_MEM_PREFIX_CANARY_MASK 0x7fffffffU
#define QN_MEM_HUGE_PAGE_FLAG 0x80000000U
#define QN_MEM_MOD_ID_MASK 0x7fffffffU
#define QN_MEM_FREED_FLAG 0x80000000U
#define QN_MEM_GUARD_SIZE 16U
// Size counts the guards in 32 bits: larger requests cannot be framed.
#define QN_MEM_MAX_DATA_SIZE (static_cast<size_t>(UINT32_MAX) - QN_MEM_GUARD_SIZE)

typedef struct _QN_MEM_PREFIX {
    uint32_t Canary; // bits 0-30 canary, bit 31 huge-page flag
    uint32_t Size;   // whole block, guards included
} QN_MEM_PREFIX;

typedef struct _QN_MEM_SUFFIX {
    uint32_t Canary;
    uint32_t ModId; // bits 0-30 owner id, bit 31 freed flag
} QN_MEM_SUFFIX;

static_assert(sizeof(QN_MEM_PREFIX) == 8, "prefix is 8 bytes");
static_assert(sizeof(QN_MEM_SUFFIX) == 8, "suffix is 8 bytes");

typedef enum {
    QN_MEM_GUARD_OK = 0,
    QN_MEM_GUARD_PREFIX_CORRUPT, // an underrun, or a pointer that is not a framed block
    QN_MEM_GUARD_SUFFIX_CORRUPT, // an overrun
    QN_MEM_GUARD_ALREADY_FREED,
} QN_MEM_GUARD_STATE;

// What a check found: the prefix's size and the canary that differed.
typedef struct {
    QN_MEM_GUARD_STATE State;
    uint32_t Size;
    uint32_t Found;
} QN_MEM_GUARD_CHECK;

static inline void *QN_MemGuardData(void *Prefix)
{
    return static_cast<char *>(Prefix) + sizeof(QN_MEM_PREFIX);
}

static inline void *QN_MemGuardPrefix(void *Data)
{
    return static_cast<char *>(Data) - sizeof(QN_MEM_PREFIX);
}

static inline void QN_MemGuardWriteSuffix(void *Prefix, uint32_t Size, uint32_t OwnerId, bool Freed)
{
    QN_MEM_SUFFIX suffix = {QN_MEM_SUFFIX_CANARY, (OwnerId & QN_MEM_MOD_ID_MASK) | (Freed ? QN_MEM_FREED_FLAG : 0U)};
    memcpy(static_cast<char *>(Prefix) + Size - sizeof(QN_MEM_SUFFIX), &suffix, sizeof(suffix));
}

// Frames a block of Size bytes (guards included) that starts at Prefix.
static inline void QN_MemGuardWrite(void *Prefix, uint32_t Size, uint32_t OwnerId)
{
    QN_MEM_PREFIX prefix = {QN_MEM_PREFIX_CANARY, Size};
    memcpy(Prefix, &prefix, sizeof(prefix));
    QN_MemGuardWriteSuffix(Prefix, Size, OwnerId, false);
}

// Whether the prefix canary (31 bits) is intact: only then may the block be asked about as one
// of the system allocator's (its usable size).
static inline bool QN_MemGuardPrefixCanaryOk(const void *Prefix)
{
    QN_MEM_PREFIX prefix;
    memcpy(&prefix, Prefix, sizeof(prefix));
    return (prefix.Canary & QN_MEM_PREFIX_CANARY_MASK) == QN_MEM_PREFIX_CANARY;
}

// Checks the prefix canary (31 bits) and the size, then the suffix canary, then the freed flag.
// MaxSize is the most the block can hold, guards included: a size beyond it (or below the
// guards) is a damaged prefix, such as an underrun of up to four bytes that hit only the size,
// and the suffix is then neither read nor written where that size would put it.
static inline QN_MEM_GUARD_CHECK QN_MemGuardCheck(const void *Prefix, uint64_t MaxSize)
{
    QN_MEM_GUARD_CHECK check = {QN_MEM_GUARD_OK, 0, 0};
    QN_MEM_PREFIX prefix;
    memcpy(&prefix, Prefix, sizeof(prefix));
    check.Size = prefix.Size;
    if ((prefix.Canary & QN_MEM_PREFIX_CANARY_MASK) != QN_MEM_PREFIX_CANARY || prefix.Size < QN_MEM_GUARD_SIZE ||
        prefix.Size > MaxSize) {
        check.State = QN_MEM_GUARD_PREFIX_CORRUPT;
        check.Found = prefix.Canary & QN_MEM_PREFIX_CANARY_MASK;
        return check;
    }
    QN_MEM_SUFFIX suffix;
    memcpy(&suffix, static_cast<const char *>(Prefix) + prefix.Size - sizeof(QN_MEM_SUFFIX), sizeof(suffix));
    if (suffix.Canary != QN_MEM_SUFFIX_CANARY) {
        check.State = QN_MEM_GUARD_SUFFIX_CORRUPT;
        check.Found = suffix.Canary;
    } else if (suffix.ModId & QN_MEM_FREED_FLAG) {
        check.State = QN_MEM_GUARD_ALREADY_FREED;
    }
    return check;
}

#endif
