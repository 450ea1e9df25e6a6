// Connection, link and crypto events to the agent, through the datapath notification path
// (dispatch module 2): none on the backup of a high-availability pair.
#ifndef QN_CONN_EVENT_H
#define QN_CONN_EVENT_H

#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_con_state_notify.h"

#define QNC_NOTIFY_LINK_UP 32
#define QNC_NOTIFY_LINK_DOWN 33
#define QNC_NOTIFY_LINK_SRTT 34
#define QNC_NOTIFY_LTT_PMTU_IGNORED 84

// Dispatch module 2 types of the two records.
#define QN_CONN_NOTIFY_TYPE_STATE 240
#define QN_CONN_NOTIFY_TYPE_CRYPTO_SA 242

// Whether this device is the backup of a high-availability pair; the datapath's start sets the
// answer (the global arguments hold the state).
typedef uint32_t (*QN_CONN_HA_BACKUP_FUNC)(void);
void QN_ConnHaBackupFuncSet(QN_CONN_HA_BACKUP_FUNC Func);
bool QN_ConnIsHABackup(void);

int QN_ConnGenlStateNotify(uint32_t Id, uint8_t Type, uint8_t SubType, uint32_t Value, uint32_t SessionId,
                           uint32_t BuddyId);
int QN_ConnGenlPmtuIgnoredNotify(uint32_t Id, uint32_t Value);
// The same event for a transparent connection (connection mode 1): its tunnel's two addresses
// (16 bytes each; an IPv4 address in the first four, network order, sent in host order), ports
// and policy.
int QN_ConnTransStateNotify(uint32_t Id, uint8_t Type, uint8_t SubType, uint32_t Value, uint32_t SessionId, bool IsIpv6,
                            const uint8_t *LocalIp, const uint8_t *PeerIp, uint16_t LocalPort, uint16_t PeerPort,
                            uint32_t PolicyId);
// The record carries keys: it goes to root's notify clients only, and the log names their
// lengths, never their bytes.
int QN_ConnCryptoSANotify(const QN_CON_CRYPTO_SA_NOTIFY *Notify);

#endif
