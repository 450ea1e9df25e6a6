// Access units of the controller (configuration category 15) and the agent's own access names:
// the version list that decides whether a unit must be configured again, the download of units
// that name a URL, the replay of stored units at start and the removal of units a full
// configuration no longer names.
#ifndef QN_AGENT_ACCESSLIST_H
#define QN_AGENT_ACCESSLIST_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_sqlite.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

#define QN_MOBILE_UI_DOMAINS_LEN 1024

// Methods 1 (add) and 2 (edit) configure, 3 deletes; any other answers -22 with nothing changed.
int32_t QN_ConfigAccessUnit(size_t AccessnameNum, AccessUnitItem **Accessname, uint32_t Method);
// At the end of a full configuration: destroys and unstores the restored units not sent since.
void QN_ClearUnusedAcsName(void);
// Refills the stored units at start (persistence on), before the controller link exists.
void QN_RecoverAcsNameConf(void);
// TRUE when no unit on the download list still waits for its download.
BOOL QN_IsAcsNameReady(void);
void QN_ClearAccessUnitListAfterVpnEnable(void);
// One agent-owned name holding one prefix (IPv4 or IPv6, optionally "/len") or one domain.
QN_ERR_T QN_SetAgentAccessUnit(const char *Accessname, const char *AcesItem);
// The agent-owned name of the desktop UI's domains (given at start): -2 when there are none.
QN_ERR_T QN_SetMobileUIAccessUnit(const char *Accessname);
// 0; -22 for none; -75 when 1024 characters or longer (the first 1023 are then kept).
QN_ERR_T QN_SetMobileUIDomains(const char *DomainStr);
void QN_GetMobileUIDomains(char *Out, size_t Size);
QN_ERR_T QN_AccessListInit(void);
void QN_AccessListExit(void);
// Cuts the running access-unit downloads and joins their threads (the agent's exit, before the
// store, the queue and libcurl go). A cut download reports nothing and stores nothing. Without
// Reopen none starts afterwards (a new unit's download is refused with -125).
void QN_AccessUnitDownloadsStop(BOOL Reopen);
size_t _QN_AccessUnitDownloadsRunning(void);

// Shared with the download threads.
BOOL _QN_IsSameAccessUnitVersion(uint32_t AccessUnitId, uint64_t AccessUnitVersion);
int32_t _QN_UpdateAccessUnitVersion(uint32_t AccessUnitId, uint64_t AccessUnitVersion);
QN_ERR_T _QN_RecoverAccessUnitVersion(uint32_t AccessUnitId, uint64_t AccessUnitVersion);
void _QN_DelAccessUnitNode(uint32_t AccessUnitId);
QN_ERR_T _QN_AddAccessUnitToDownloadList(uint32_t AccessUnitId);
void _QN_MarkAccessUnitDownloaded(uint32_t AccessUnitId);
QN_ERR_T _QN_ConfigAddAccessUnit(size_t AccessnameNum, AccessUnitItem **Accessname);
QN_ERR_T _QN_ConfigDelAccessUnit(size_t AccessnameNum, AccessUnitItem **Accessname);

// The download of a URL unit: one "AccessUnit" thread per unit at a time, serving the unit's
// newest request; a request that comes while one runs supersedes it (its transfer and pause end,
// it fills, reports, stores and records nothing) and is served next by the same thread.
int32_t _QN_CreateThreadForAccessUnit(const QN_AGENT_ACSNAME_CONF *AscNameConf);
// TRUE when the unit's newest download request asks exactly what Conf asks (address, version,
// persistence, probe) and nothing of its answer is applied yet: Conf is then answered by that
// download's fill and report. A fill under way is waited out first.
bool _QN_JoinAccessUnitDownload(const QN_AGENT_ACSNAME_CONF *Conf);
// A later request for the unit that is no download (a fill with entries, a skip, a delete): a
// download still running fills, reports, stores and records nothing; a fill of it under way ends
// first.
void _QN_SupersedeAccessUnitDownload(uint32_t AccessUnitId);
int _QN_DealWithAccessUnit(const char *AccessUnitJsonStr, QN_AGENT_ACSNAME_CONF *AcsNameConf);

// For tests: the version list as "id:version:set" joined by spaces, newest first; the pause
// between download attempts; whether the tunnel counts as enabled for the download list.
void _QN_AccessUnitVersionDump(char *Out, size_t Size);
void _QN_AccessUnitSetRetryPauseMs(uint32_t Ms);
void _QN_AccessUnitVersionListReset(void);

#endif
