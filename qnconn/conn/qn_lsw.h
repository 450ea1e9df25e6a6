// The label-switch table of a net: per connection label word, the link toward the active end
// (learnt from requests) and the link toward the passive end (learnt from the matching reply).
// Readers look entries up inside an RCU read section without locks; writers serialise on the
// table lock and never change an entry in place: a new copy replaces it and the old one is
// freed after a grace period. Entries unused for the age time-out are reclaimed. An entry counts
// for the link whose request made it: while the table is full, a new one is made room for only
// from the link that holds the most, so the peer of one link cannot keep the others' paths out.
#ifndef QN_LSW_H
#define QN_LSW_H

#include <stdint.h>

#define QN_ERR_NONET (-11002)
#define QN_ERR_NOLABEL (-11100)
#define QN_ERR_OLD_PATH_TS (-11101)
#define QN_ERR_NO_PATH_REQUEST (-11102)
#define QN_ERR_NO_NEW_REQUEST (-11103)

#define QN_LSW_POOL_SIZE 1024U
#define QN_LSW_AGE_MIN_SEC 60U
#define QN_LSW_AGE_MAX_SEC 3600U

// One entry as the dumps show it.
typedef struct _QN_LSW_INFO {
    uint8_t NetId;
    uint32_t Label;
    uint8_t Vni;
    uint8_t Confirmed;
    uint32_t PassiveLinkId;
    uint32_t ActiveLinkId;
    uint64_t PathTS;
    uint64_t LastUseTime;
} QN_LSW_INFO;

typedef struct _QN_LSW_INFO_LIST {
    uint32_t Count;
    QN_LSW_INFO *Entries;
} QN_LSW_INFO_LIST;

typedef struct _QN_LSW_TBL QN_LSW_TBL;

// Starts the table of net NetId, kept by the net (it must exist; QN_ERR_NONET otherwise or when it
// has one). ListOnly: no direct index (a linear walk instead of 16 MiB of block pointers).
int QN_LswtblInit(uint8_t NetId, uint32_t ListOnly);
void QN_LswtblRelease(uint8_t NetId);
// Learns one path message: 0 or a negative code (QN_ERR_*, -12 when a pool is exhausted or the
// table is full and link LinkId already holds as many entries as any other link).
int QN_LswUpdate(uint32_t Label, uint64_t PathTS, uint8_t IsReply, uint32_t LinkId);
// Inside or outside a read section; either output may be null. 0, QN_ERR_NONET or QN_ERR_NOLABEL.
int QN_LswLinkInfoGet(uint32_t Label, uint32_t *PassiveLinkId, uint32_t *ActiveLinkId);
// The aging pass of net 0; at most every 10 s (the connection layer's second calls it).
void QN_LswReclaimFn(void);
uint32_t QN_LswGetAgeTimeOutSec(void);
// 60..3600 s: 0; else -22 and the time-out stays.
int QN_LswSetAgeTimeOutSec(uint32_t Secs);
// A copy of every entry (null without the table); *Count the entries copied, negative when a
// copy could not be completed.
QN_LSW_INFO_LIST *QN_LswTblDup(uint8_t NetId, int32_t *Count);
void QN_LswTblDupFree(QN_LSW_INFO_LIST *List);
uint32_t QN_LswtblEntryCnt(uint8_t NetId);

// The clock the table reads (ms); tests replace it. Null restores the platform clock.
typedef uint64_t (*QN_LSW_CLOCK_FUNC)(void);
void QN_LswClockSet(QN_LSW_CLOCK_FUNC Func);

#endif
