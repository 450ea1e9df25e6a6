// How the agent core reaches the layers above it without naming them: registration tables for
// configuration categories, controller message types and command-line operations, and one hook
// record for the few calls the core makes into services and modules. Each services file and
// module fills its entries from its own register call; the agent's start runs those calls in its
// start order (agent_wiring.cpp). An entry left empty takes the core's own path: an unknown
// category or type, or a step that does nothing.
#ifndef QN_AGENT_REGISTRY_H
#define QN_AGENT_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/core/cmd_line_sock.h"
#include "librtc/rtc_sqlite.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"

// One configuration task of its category: 0 or a negative errno value, which the dispatcher
// turns into the task's reply code. A handler may write an error text (at most *ErrMsgLen
// bytes) for the reply's envelope.
typedef int32_t (*QN_AGENT_CONFIGURE_FN)(BaseConfigureO2C *Task, char *ErrorMsg, size_t *ErrMsgLen);
// 0, or -22 for a category outside the table or no handler.
QN_ERR_T QN_AgentConfigureRegister(uint32_t Category, QN_AGENT_CONFIGURE_FN Fn);
// The handler of the category, or none.
QN_AGENT_CONFIGURE_FN QN_AgentConfigureHandler(uint32_t Category);

// One controller message that needs no reply, by its type: 0 or a negative errno value.
typedef int (*QN_AGENT_RECV_FN)(uint16_t Type, PayloadType *PayLoad);
// 0, or -22 for a type above 1023 or no handler.
QN_ERR_T QN_AgentRecvRegister(uint16_t Type, QN_AGENT_RECV_FN Fn);
QN_AGENT_RECV_FN QN_AgentRecvHandler(uint16_t Type);

// One operation of the agent's command line (module 1), by its command id: the result of
// QN_CmdLineSetOperations.
QN_ERR_T QN_AgentCmdRegister(uint16_t Id, QN_CMD_LINE_FUNC Fn);

// The core's calls into services and modules. Each member is filled by its owner's register
// call; an empty member is skipped (a result of 0 or FALSE where one is asked for; -38 from
// the key store).
// Capacities of the mobile device serial and token that the login carries.
#define QN_MOBILE_DEV_SN_LEN 256
#define QN_MOBILE_DEV_TOKEN_LEN 128

typedef struct _QN_AGENT_CORE_HOOKS {
    // Login and the controller link (services: connections; modules: LAN and WAN, policy).
    void (*SetConnectOrchFlag)(BOOL IsConnected);
    const char *(*GetMobileDevSn)(void);
    const char *(*GetMobileDevToken)(void);
    int (*DelLanToLocalDefaultPolicy)(void);
    // The end of a full configuration (services: device-wide settings).
    void (*FullConfEnd)(void);
    // Comm-server redundancy: the access name of a new comm server (module: access names).
    int (*AddAcsName)(const QN_AGENT_ACSNAME_CONF *Conf);
    // Datapath notices (services: the connection manager).
    int32_t (*ConnCryptoSAUpdate)(const QN_CON_CRYPTO_SA_NOTIFY *Notify);
    // Message traces of statistics (module: statistics).
    BOOL (*IsPrintStats)(void);
    // Datapath reports (module: statistics), each handed the notice's payload: URL flows
    // (monitor type 4), report kinds (type 6) and rate-limit states (type 7).
    int (*UrlFlowStatsReportEntry)(const void *Notify);
    int (*DataPathStatsReportEntry)(const void *Notify);
    int (*RatelimitStatsReportEntry)(const void *Notify);
    // Start-up replay of the stored configuration, in the replay's order.
    int (*IpsetRecovery)(void);
    void (*AcsNameRecovery)(void);
    int (*LanRecovery)(void);
    int (*ConnRecovery)(void);
    int32_t (*DpGlobalArgRecovery)(void);
    // What services ask of modules: access names and their bypass rules for the tunnel service,
    // the key store and its ciphers for the connection conversions.
    BOOL (*IsAcsNameReady)(void);
    void (*ClearAccessUnitListAfterVpnEnable)(void);
    int (*SetMobileUIAccessUnit)(const char *AcsName);
    int (*AddAccessunitByPassPolicy)(uint32_t VpnId, const char *AcesName, uint32_t PolicyId);
    // The policy probe learns that an access name changed (module: probe client).
    void (*PolicyProbeConfigByAu)(const char *AcsName);
    // An IP-detection request (type 3): converted and started on its own thread (module: access
    // names); 0 or a negative errno value.
    int (*StartIpDetect)(const IpDetectO2C *Request, const char *BusinessKey);
    int (*KeyIdByKid)(uint64_t KId, uint32_t *KeyId);
    int (*DecryptSM4ECBByKeyId)(uint32_t KeyId, const uint8_t *In, uint32_t Len, uint8_t *Out, uint32_t *OutLen);
    int (*HashOutStr)(const uint8_t *Data, uint32_t Len, char *Out, uint32_t OutSize);
    // A policy of a site-to-site zone handed to the peer sites (module: LAN and WAN, site
    // subnets); the policy configuration calls them after its rule is installed or removed.
    int (*SiteSubnetPolicyAdd)(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsPolicyInvalid, BOOL RevalFlag,
                               BOOL IsTransitPolicy, const PolicyMatch *Match, BOOL IsDropPolicy);
    int (*SiteSubnetPolicyDel)(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
    // A policy's outputs became unavailable or available again (module: LAN and WAN, site
    // subnets); queued for the peer-site worker.
    int (*PeerHostUnAvailable)(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
    int (*PeerSitePolicyAvailable)(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
    // Builds a policy's super site set from the controller's site sets (module: LAN and WAN).
    int32_t (*FlushSiteIpsetAmongSuperAndRequest)(const char *const *IpsetsUuid, size_t IpsetsUuidNum,
                                                  const char *SuperIpset);
    // The policy probe's entry of a policy rule, Method 1 add or 3 delete (module: probe client).
    int (*PolicyProbeConfigByPolicy)(const QN_CONF_RULE *Rule, uint32_t Method);
    // The datapath's policy-state notice (type 38) (module: policy).
    void (*PolicyStateNotify)(uint32_t VpnId, uint32_t CustomerId, uint32_t PolicyId, uint8_t ZoneId, uint8_t State);
} QN_AGENT_CORE_HOOKS;

// Written by the register calls before the agent's threads start; read everywhere after.
extern QN_AGENT_CORE_HOOKS g_AgentCoreHooks;

#endif
