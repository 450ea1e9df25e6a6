// Comm-server redundancy: the list of up to 10 comm servers, the one in use, the one used before
// the last switch and the reason of that switch; the controller's new lists (written back to the
// server lines of zovorivu.conf) and the datapath access name "Aces2CommuServer" that follows
// the server in use.
//
// The list, its index, the current and the original server are guarded by one reader-writer
// lock; access-name installs and the file rewrite run after it is released. Two entries are the
// same server when address and port are equal.
#ifndef QN_AGENT_CSVR_H
#define QN_AGENT_CSVR_H

#include <stdint.h>

#include "cpe-agent/src/base/agent_identity.h"
#include "quiltnetMsg.pb-c.h"

typedef enum _QN_CSVR_SWITCH_ERRNO {
    QN_CSVR_SWITCH_ERRNO_USPEC = 0,
    QN_CSVR_SWITCH_ERRNO_CSVR_UNREACHABLE = 1,
    QN_CSVR_SWITCH_ERRNO_ORCH_UNREACHABLE = 2,
} QN_CSVR_SWITCH_ERRNO;

#define QN_ACES2CSVR_NAME "Aces2CommuServer"

void QN_AgentInitCsvrRedundancy(void);
// Replaces the list with the first 10 entries; the first becomes current when none is. 0, or -22
// for an empty list.
int QN_AgentCsvrListUpdate(const QN_BASE_CONF_CSVR *List, uint32_t Count);
// Copies the list into Out (at most Max entries) and returns the entry count.
uint32_t QN_AgentCsvrListGet(QN_BASE_CONF_CSVR *Out, uint32_t Max);
// Empties the list and forgets the current and original server (tests).
void QN_AgentCsvrListClear(void);
// Installs the access name for the first entry: its result, or -22 before the module is
// initialised or without a first entry.
int QN_AgentInitAces2Csvr(void);
// Moves to the next candidate: 0 after a switch whose access name was installed, the access
// name's error after a switch without it, -115 when the next candidate is the server in use,
// -22 for an empty list.
int QN_AgentCsvrSwitch(void);
// Applies a controller list: checks every entry (-22 for an address over 255 characters or with
// a character other than letters, digits and ".:-[]", or a port of 0 or above 65535, before
// anything changes), replaces the list, switches to its first entry when asked, rewrites the
// server lines of zovorivu.conf. 0 or a negative errno value.
int QN_ConfigCsvrConf(const CsvrChangeNotifyO2C *Notify);
// The notice's servers in order, repeats left out, at most ArraySize: 0, or -22 for an empty
// notice or array (count then untouched).
int QN_PbToCsvrConfig(const CsvrChangeNotifyO2C *Notify, QN_BASE_CONF_CSVR *Array, uint8_t ArraySize, uint8_t *Count);

void QN_AgentCsvrGetCsvrConf(QN_BASE_CONF_CSVR *CsvrInfo);
void QN_AgentCsvrGetCurrentCsvr(QN_BASE_CONF_CSVR *CsvrInfo);
void QN_AgentCsvrGetOriginalCsvr(QN_BASE_CONF_CSVR *CsvrInfo);
void QN_AgentCsvrSetSwitchReason(uint32_t Reason);
void QN_AgentCsvrClearSwitchReason(void);
uint32_t QN_AgentCsvrGetSwitchReason(void);

// Rewrites the server lines of zovorivu.conf through zovorivu.conf.bak (other lines kept in
// order): 0, -22, -2 when a file cannot be opened, -13 on a short write, -75 for a line too long,
// or the copy's error.
int _QN_SyncCsvrWithConfFile(const QN_BASE_CONF_CSVR *List, uint32_t Count);

#endif
