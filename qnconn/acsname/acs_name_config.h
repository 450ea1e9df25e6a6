// The access names' configuration channels: IMC module 6 (QN_CONF_ACS records from the agent)
// and dispatch module 5 (text requests of diagnosis tools, with text dumps), and the dump
// pieces both build on.
#ifndef QN_ACS_NAME_CONFIG_H
#define QN_ACS_NAME_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/acsname/acs_name.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_DISPATCH_TYPE_ACSNAME {
    QN_DISPATCH_TYPE_ACSNAME_UNSPEC = 0,
    QN_DISPATCH_TYPE_ACSNAME_CREATE_ACSNAME = 1,
    QN_DISPATCH_TYPE_ACSNAME_DESTROY_ACSNAME = 2,
    QN_DISPATCH_TYPE_ACSNAME_FLUSH_ACSNAME = 3,
    QN_DISPATCH_TYPE_ACSNAME_GET_ACSNAME = 4,
    QN_DISPATCH_TYPE_ACSNAME_EXISTED_ACSNAME = 5,
    QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY = 6,
    QN_DISPATCH_TYPE_ACSNAME_DEL_ACSENTRY = 7,
    QN_DISPATCH_TYPE_ACSNAME_GET_ACSENTRY = 8,
    QN_DISPATCH_TYPE_ACSNAME_MAX = 9,
} QN_DISPATCH_TYPE_ACSNAME;

#define QN_ACSNAME_DUMP_BUF_SIZE 4080U
#define QN_ACSNAME_DUMP_IP_LINE 50U

// IMC module 6: one request, answered in place. Reply codes are never positive.
QN_ERR_T _QN_AcsnameFlexMsgFunc(QN_FLEXIBLE_MSG *FlexMsg);
// One operation other than GET_PROBE. ConfLen is the payload received (a batch reads its TLVs
// within it).
int QN_AcsNameConfigApply(const QN_CONF_ACS *Conf, uint16_t Op, size_t ConfLen = sizeof(QN_CONF_ACS));
int QN_AcsNameGetProbe(QN_FLEXIBLE_MSG *FlexMsg);

// Dispatch module 5. State-changing requests answer a root peer only (the desktop owner gets
// -EACCES); the reads are open to both.
QN_DISPATCH_DESC *_QN_AcsnameConfigFunc(QN_DISPATCH_DESC *Desc);

// Dump pieces: the characters written into Buf, or Size when the text did not fit (Buf then
// holds what fitted). Empty for id 0, an id above MaxId and (but for the probe) a free slot.
uint32_t QN_AcsNamePrintf(char *Buf, uint32_t Size, uint32_t Id);
int QN_AcsNameNext(uint32_t *Id);
uint32_t QN_AcsNameEntryInfoPrintf(char *Buf, uint32_t Size, uint32_t Id);
uint32_t QN_AcsNameProbeTargetPrintf(char *Buf, uint32_t Size, uint32_t Id);
uint32_t QN_AcsNameAllIpEntriesPrintf(char *Buf, uint32_t Size, uint32_t Id);
uint32_t QN_AcsNameDomainEntryPrintf(char *Buf, uint32_t Size, uint32_t Id, uint32_t Bucket);
int QN_AcsNameDomainEntryNext(uint32_t Id, uint32_t *Bucket);
// Copies of every IP node appended to List (-ENOMEM when one cannot be made; those made stay).
int QN_AcsNameIpEntryDumpListCreate(QN_LIST_HEAD *List, uint32_t Id);
void QN_AcsNameIpEntryDumpListDestroy(QN_LIST_HEAD *List);

#endif
