// The /proc back end of the set operations: each command is one line written into the kernel
// side's control file "/proc/net/qn-conf/ipset" (a refused line fails its write, -5), and a
// set's entries are read from "/proc/net/qn-conf/ipset-RDOnly/<name>", or from the full listing
// when that is missing. The facades choose it only when QN_RTCisSocketConfig answers 0. Codes:
// -1 a missing argument, -3 a line that does not fit its buffer (never cut), -6 a listing that
// cannot be opened, -8 a raw line not written, -10 no memory, and QN_RTCWriteFile's results.
#ifndef QN_LINUX_RTC_PROC_IPSET_H
#define QN_LINUX_RTC_PROC_IPSET_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/librtc.h"

#define QN_RTC_PROC_IPSET_PATH "/proc/net/qn-conf/ipset"
#define QN_RTC_PROC_IPSET_RDONLY_PATH "/proc/net/qn-conf/ipset-RDOnly/%s"

int QN_RTCProcIpsetHashCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCProcIpsetHashNetCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCProcIpsetLPMCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCProcIpsetTriesCreate(const char *IpsetName, uint32_t InitSize);
int QN_RTCProcIpsetCreateSuper(const char *IpsetName, uint32_t InitSize);
int QN_RTCProcIpsetDestroy(const char *Name);
int QN_RTCProcIpsetDestroySuperRecurse(const char *Name);
int QN_RTCProcIpsetFlush(const char *Name);
int QN_RTCProcIpsetAddEntry(const char *Name, const char *Entry);
int QN_RTCProcIpsetAddEntryWithTimeout(const char *Name, const char *Entry, uint32_t Timeout);
int QN_RTCProcIpsetAddSubIpset(const char *SuIpsetName, const char *SubIpsetName);
int QN_RTCProcIpsetDelEntry(const char *Name, const char *Entry);
int QN_RTCProcIpsetLPMDelEntryByPolicyId(const char *Name, uint32_t PolicyId);
int QN_RTCProcIpsetDelSubIpset(const char *SuIpsetName, const char *SubIpsetName);
int32_t RTCProcIpsetDiffCmd(const char *Ipset1, const char *Ipset2);
int32_t QN_RTCProcIpsetRename(const char *SrcName, const char *ReplaceName);
// -22 (not logged) for a missing name, -75 for a line that does not fit.
QN_ERR_T QN_RTCProcIpsetMove(const char *SrcIpsetName, const char *DstIpsetName);
QN_ERR_T QN_RTCProcIpsetTestEntry(const char *Name, const char *Entry);
QN_ERR_T QN_RTCProcIpsetTestStrictEntry(const char *Name, const char *Entry);
QN_ERR_T QN_RTCProcIpsetSetVersion(const char *Name, uint64_t Version);
// Writes the text's complete lines one by one (each its own write): 1 when every line was
// written, 0 when the text held none, -6 or -8.
int32_t QN_RTCProcIpsetCmd(const char *Cmd, const size_t Len, uint8_t LogLevel);
// -1 without Ipset or Head (not logged) or for a name with '/' or ".." (it would name another
// file); after a failure the whole list is released.
int32_t QN_RTCProcIpsetGetEntryList(const char *Ipset, const size_t IpsetLen, QN_LIST_HEAD *Head, uint32_t *ListSize);

#endif
