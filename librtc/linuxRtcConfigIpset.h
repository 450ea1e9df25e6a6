// The dispatch back end of the set operations: one text command per request on dispatch module
// 6, the set's entries read back as text (type 10), and the entries-by-name request on IMC
// module 7. Every function blocks until the datapath has answered and returns 0, the datapath's
// result unchanged, or a code of its own: -1 a missing argument (or a name or entry that would
// carry a second command line), -10 the request could not be built, -12 the exchange failed.
//
// Names are one word (no blank, no line end); entries hold no line end: the set engine reads
// each line of a request as a command of its own, so such text is refused before anything is
// sent. Only the raw command carries lines its caller composed.
#ifndef QN_LINUX_RTC_CONFIG_IPSET_H
#define QN_LINUX_RTC_CONFIG_IPSET_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>

#include "librtc/librtc.h"
#include "tessel/common/imc_conf_client.h"

// The request types of dispatch module 6.
typedef enum _QN_DISPATCH_TYPE_IPSET {
    QN_DISPATCH_TYPE_IPSET_UNSPEC = 0,
    QN_DISPATCH_TYPE_IPSET_CREATE_IPSET = 1,
    QN_DISPATCH_TYPE_IPSET_DESTROY_IPSET = 2,
    QN_DISPATCH_TYPE_IPSET_ADD_IPSET = 3,
    QN_DISPATCH_TYPE_IPSET_DEL_IPSET = 4,
    QN_DISPATCH_TYPE_IPSET_TEST_IPSET = 5,
    QN_DISPATCH_TYPE_IPSET_RENAME_IPSET = 6,
    QN_DISPATCH_TYPE_IPSET_DIFF_IPSET = 7,
    QN_DISPATCH_TYPE_IPSET_MOVE_IPSET = 8,
    QN_DISPATCH_TYPE_IPSET_FLUSH_IPSET = 9,
    QN_DISPATCH_TYPE_IPSET_GET_IPSET = 10,
    QN_DISPATCH_TYPE_IPSET_SET_VERSION = 11,
    QN_DISPATCH_TYPE_IPSET_MAX = 12,
} QN_DISPATCH_TYPE_IPSET;

// Size of the difference file's path with its NUL.
#define QN_RTC_IPSET_DIFF_PATH_SIZE 256U
// The private folder (0700) a difference file is written into, made for the difference.
#define QN_RTC_IPSET_DIFF_DIR_TEMPLATE "/tmp/qn_rtc_diff.XXXXXX"

// The raw command: Cmd (one or more lines) as type 3, whole up to its NUL; Len only sizes the
// request. LogLevel 3 logs the text at warning level, any other at debug level.
int32_t QN_RTCConfigIpsetCmd(const char *Cmd, const size_t Len, uint8_t LogLevel);

int _QN_RTCConfigIpsetCreate(const char *SetName, const char *SetType, uint32_t InitSize);
int QN_RTCConfigIpsetHashNetCreate(const char *SetName, uint32_t InitSize);
int QN_RTCConfigIpsetHashCreate(const char *SetName, uint32_t InitSize);
int QN_RTCConfigIpsetLPMCreate(const char *SetName, uint32_t InitSize);
int QN_RTCConfigIpsetTriesCreate(const char *SetName, uint32_t InitSize);
int QN_RTCConfigIpsetCreateSuper(const char *SetName, uint32_t InitSize);

int32_t _QN_RTCConfigIpsetDestroy(const char *SetName, uint8_t Recurse);
int32_t QN_RTCConfigIpsetDestroy(const char *SetName);
int32_t QN_RTCConfigIpsetDestroySuperRecurse(const char *SetName);
int32_t QN_RTCConfigIpsetFlush(const char *SetName);

int32_t _QN_RTCConfigIpsetAddEntry(const char *SetName, const char *Entry);
int32_t QN_RTCConfigIpsetAddEntry(const char *SetName, const char *Entry);
int32_t QN_RTCConfigIpsetAddSubIpset(const char *SuIpsetName, const char *SubIpsetName);
int32_t _QN_RTCConfigIpsetAddEntryWithTimeout(const char *SetName, const char *Entry, uint32_t Timeout);
int32_t QN_RTCConfigIpsetAddEntryWithTimeout(const char *SetName, const char *Entry, uint32_t Timeout);
int32_t _QN_RTCConfigIpsetDelEntry(const char *SetName, const char *Entry);
int32_t QN_RTCConfigIpsetDelEntry(const char *SetName, const char *Entry);
int32_t QN_RTCConfigIpsetDelSubIpset(const char *SuIpsetName, const char *SubIpsetName);
// Removes PolicyId from every entry of the longest-prefix set (the fixed entry "0.0.0.0/32"
// stands for all); -2 when no entry held it.
int32_t QN_RTCConfigIpsetLPMDelEntryByPolicyId(const char *SetName, uint32_t PolicyId);
// Asks the datapath to write the difference of the two sets into "<folder>/diff_<1>_<2>" (see
// _QN_RTCIpsetDiffPath): -75 when that path does not fit, -22 for a name with '/' or "..".
int32_t RTCConfigIpsetDiffCmd(const char *Ipset1, const char *Ipset2);
int32_t QN_RTCConfigIpsetRename(const char *SrcName, const char *ReplaceName);
// Codes of its own: -22 a missing name (not logged), -12 the request not built, -5 the exchange.
QN_ERR_T QN_RTCConfigIpsetMove(const char *SrcIpsetName, const char *DstIpsetName);
// 0 when the entry is in the set, -2 when not.
QN_ERR_T _QN_RTCConfigIpsetTestEntry(const char *SetName, const char *Entry);
QN_ERR_T QN_RTCConfigIpsetTestEntry(const char *SetName, const char *Entry);
QN_ERR_T _QN_RTCConfigIpsetTestStrictEntry(const char *SetName, const char *Entry);
QN_ERR_T QN_RTCConfigIpsetTestStrictEntry(const char *SetName, const char *Entry);
QN_ERR_T _QN_RTCConfigIpsetSetVersion(const char *SetName, const uint64_t Version);
QN_ERR_T QN_RTCConfigIpsetSetVersion(const char *SetName, const uint64_t Version);

// Appends the entries of the set Ipset (its first IpsetLen characters compared with the names
// the reply lists) to Head, in reply order, and stores their number in *ListSize (may be null).
// 0 also when the set does not exist; -1 without Ipset or Head; -10, -12. After a failure the
// list is empty.
QN_ERR_T QN_RTCConfigIpsetGetEntryList(const char *Ipset, const size_t IpsetLen, QN_LIST_HEAD *Head,
                                       uint32_t *ListSize);
// IMC module 7 operation 9 with the name (cut to 63 characters): -22 for an empty name, the
// exchange's or datapath's negative result, else the callback's result (0 without one).
QN_ERR_T _QN_RTCConfigIpsetGetByName(const char *Name, QN_IMC_REPLY_HANDLER_FUNC CallbackFunc, void *CallbackFuncArgs);

// ---- Shared by the readers of the set back ends ----

// "<folder>/diff_<Ipset1>_<Ipset2>" into Path (QN_RTC_IPSET_DIFF_PATH_SIZE bytes), the folder
// that of _QN_RTCIpsetDiffDir: 0; -1 for a missing name; -22 for a name that would lead out of
// the folder ('/' or ".."); -75 when it does not fit (logged); -5 without a folder.
int _QN_RTCIpsetDiffPath(const char *Ipset1, const char *Ipset2, char *Path);
// The process's private folder for difference files (root's alone), made when it is missing;
// empty when it cannot be made (logged).
std::string _QN_RTCIpsetDiffDir(void);
// Removes the folder when it is empty and forgets it (the next difference makes a new one); a
// folder that still holds a file is kept.
void _QN_RTCIpsetDiffDirRelease(void);
// Reads one entry line (NUL-terminated; Limit is where a number must end, the end of the line or
// of the reader's buffer) into a new node: 1 and *Node, 0 when the line holds no address, -10
// when the node cannot be allocated. WithTimeout reads "timeout=".
int _QN_RTCIpsetEntryLineRead(const char *Line, const char *Limit, int WithTimeout, QN_RTCIPMaskStrNode **Node);
// The state of a listing read line by line: the set's own "id:" line, its entries, and the
// next "id:" line that ends them.
typedef struct _QN_RTC_IPSET_LIST_READ {
    const char *Ipset;
    size_t IpsetLen;
    QN_LIST_HEAD *Head;
    uint32_t Count; // nodes appended
    int Found;
    int Done;
} QN_RTC_IPSET_LIST_READ;
// One line of a listing (NUL-terminated, Limit as above): 0, or -10 when a node cannot be had.
int _QN_RTCIpsetListReadLine(QN_RTC_IPSET_LIST_READ *Read, char *Line, const char *Limit);
// Whether Name can stand as one word of a command line: present, and holding no blank and no
// line end (the engine itself judges its length).
int _QN_RTCIpsetNameOk(const char *Name);

#endif
