// The tunnel service: the controller's enable-VPN (category 46) and client-traffic (category 45)
// tasks, and the tunnel interface addresses of the desktop LAN, become short JSON notices that
// the platform's send hook writes to the desktop GUI. The tunnel-open notice (type 0) waits
// until every pending access name is downloaded: a readiness check runs every 500 ms and sends a
// time-out notice (type 10) every 10 s while it waits. Notices are json-c's spaced text plus
// its NUL, e.g. "{ \"type\": 0 }".
#ifndef QN_TUNNEL_SERVICE_H
#define QN_TUNNEL_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_CLIENT_VPN_SETTING_TYPE {
    QN_OPEN_VPN = 0,
    QN_CLOSE_VPN = 1,
    QN_INCLUSIVE_IPSET = 2,
    QN_EXCLUSIVE_IPSET = 3,
    QN_APP_WHITE_LIST = 4,
    QN_APP_BLACK_LIST = 5,
    QN_VPN_INTF_IP = 6,
    QN_VPN_DNS = 7,
    QN_VPN_INTF_IPV6 = 8,
    QN_VPN_DNSV6 = 9,
    QN_OPEN_VPN_TIMEOUT = 10,
    QN_CLIENT_VPN_SETTING_TYPE_MAX = 11,
} QN_CLIENT_VPN_SETTING_TYPE;

typedef enum _QN_VPN_CONNECT_TYPE {
    QN_CONNECT_VPN = 0,
    QN_DISCONNECT_VPN = 1,
} QN_VPN_CONNECT_TYPE;

typedef struct _QN_ENABLE_VPN {
    BOOL Enable;
    uint32_t ErrorCode;
} QN_ENABLE_VPN;

#define QN_MOBILE_DNS_MAX 2
#define QN_MOBILE_DNS_STR_LEN 19

// The client-traffic record: only the DNS servers are carried to the GUI.
typedef struct _QN_MOBILE_TRAFFIC_CONF {
    uint16_t DnsNum;
    char DnsIp[QN_MOBILE_DNS_MAX][QN_MOBILE_DNS_STR_LEN];
} QN_MOBILE_TRAFFIC_CONF;

// Category 46: opens (at once, or once the access names are ready) or closes the tunnel. -22
// for a missing item or an enable that carries an error code; otherwise the send's result.
int32_t QN_ConfigClientTunnelSetting(EnableVPN *VpnSetting);
// Category 45: sends the DNS servers (at most 2; -22 for more).
int32_t QN_ConfigClientTrafficSetting(MobileTrafficObject *TrafficSetting);
// Sends the type-6 notice for one tunnel interface address text ("10.8.0.2/24").
int QN_SetTunnelServiceIntfIp(const char *IpStr);
// TRUE once an enable task opened the tunnel on its immediate path; stays TRUE.
BOOL QN_IsEnableVpn(void);

// Test controls: with manual ticks on, the readiness check is not armed on a timer and the test
// drives it with QN_TunnelServiceCheckTick (one call = one 500 ms period).
void QN_TunnelServiceSetManualTicks(BOOL Manual);
void QN_TunnelServiceCheckTick(void);
BOOL QN_TunnelServiceCheckPending(void);
// Stops a running check and clears every state word (between tests and at agent exit).
void QN_TunnelServiceReset(void);

// Registers categories 45 and 46.
void QN_TunnelServiceRegister(void);

#endif
