// The set operations of the agent: each asks the back-end switch (QN_RTCisSocketConfig) on every
// call and forwards its arguments to the dispatch back end (linuxRtcConfigIpset) or to the /proc
// back end (linuxRtcProcIpset), returning its result. Destroy logs a failure, the super-set
// create folds "exists" into success, the difference sends its command and reads the file that
// the datapath writes, and the entries-by-name request always goes over IMC.
#ifndef QN_LINUX_RTC_IPSET_H
#define QN_LINUX_RTC_IPSET_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "librtc/librtc.h"
#include "tessel/common/imc_conf_client.h"

int32_t QN_RTCIpsetCmd(const char *Cmd, const size_t Len);
int32_t QN_RTCIpsetCmdWithWarnLog(const char *Cmd, const size_t Len);
int QN_RTCIpsetHashCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCIpsetHashNetCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCIpsetLPMCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCIpsetTriesCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCIpsetCreateSuper(const char *IpsetName, uint32_t InitSize);
QN_ERR_T QN_RTCIpsetCreateSuperIgnoreExist(const char *IpsetName, uint32_t InitSize);
int QN_RTCIpsetDestroy(const char *Name);
int QN_RTCIpsetDestroySuperRecurse(const char *Name);
int QN_RTCIpsetFlush(const char *Name);
int QN_RTCIpsetAddEntry(const char *Name, const char *Entry);
int QN_RTCIpsetAddEntryWithTimeout(const char *Name, const char *Entry, uint32_t Timeout);
int QN_RTCIpsetAddSubIpset(const char *SuIpsetName, const char *SubIpsetName);
int QN_RTCIpsetDelEntry(const char *Name, const char *Entry);
int QN_RTCIpsetLPMDelEntryByPolicyId(const char *Name, const uint32_t PolicyId);
int QN_RTCIpsetDelSubIpset(const char *SuIpsetName, const char *SubIpsetName);
// Unlinks and frees every node of an entry list; the head stays valid and empty. Null: nothing.
void QN_RTCIpsetReleaseEntryList(QN_LIST_HEAD *Head);
// The entries only in Ipset1 to Head1, those only in Ipset2 to Head2: -1 for a missing argument,
// -22 for a name with '/' or "..", the command's or the file's failure (both lists empty then).
int32_t QN_RTCIpsetDiff(const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2);
int32_t QN_RTCIpsetGetEntryList(const char *Ipset, const size_t IpsetLen, QN_LIST_HEAD *Head, uint32_t *ListSize);
int32_t QN_RTCIpsetRename(const char *SrcName, const char *ReplaceName);
QN_ERR_T QN_RTCIpsetMove(const char *SrcIpsetName, const char *DstIpsetName);
// 0 when the entry is in the set, -2 when not.
QN_ERR_T QN_RTCIpsetTestEntry(const char *Name, const char *Entry);
QN_ERR_T QN_RTCIpsetTestStrictEntry(const char *Name, const char *Entry);
QN_ERR_T QN_RTCIpsetGetEntriesByName(const char *Name, QN_IMC_REPLY_HANDLER_FUNC CallbackFunc, void *CallbackFuncArgs);
QN_ERR_T QN_RTCIpsetSetVersion(const char *Name, const uint64_t Version);

// Reads "<folder>/diff_<Ipset1>_<Ipset2>" after a difference command: the file is opened without
// following a link and read only as a regular file of root (or of this user) that no one else
// may write; the name is removed afterwards, whether it was read or not.
int _RTCIpsetDiffGet(const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2);

// The difference file's lines from an open stream: entry lines go to the list of the set whose
// name line (compared without regard to case) came last; 0 or -10.
int _QN_RTCIpsetDiffRead(FILE *Fp, const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2);

#endif
