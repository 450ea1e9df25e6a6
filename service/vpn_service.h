// The client of the GUI's socket UI_SOCKET in the work directory: one short text per
// connection, nothing read back. The service daemon sends its probe and the dispatch port, the
// agent its VPN-service notices (which are also applied here: bypass switching and the tunnel
// address), the datapath its firewall notices.
#ifndef QN_VPN_SERVICE_H
#define QN_VPN_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#define QN_VPN_SERVICE_SOCK_NAME "UI_SOCKET"
#define QN_VPN_SERVICE_SOCK_PATH_MAX 98
// While this root-owned file exists the GUI is not probed.
#define QN_VPN_SERVICE_DEBUG_MARKER "/tmp/.qn_debug"

// "<Dir>/<Name>" ("UI_SOCKET" when Name is none), at most 98 characters: 0 or -75.
int QN_LinuxVpnServiceSockAddrSet(const char *Dir, const char *Name);
// The path set, or the empty text.
const char *QN_LinuxVpnServiceSockAddrGet(void);
// One text on one connection: 0 or a negative errno value.
int _QN_LinuxVpnServiceSendToUI(const void *Data, size_t Len);
// The agent's hook: sends the text to the GUI and applies it locally; the first failure
// (negative), else the local result (0 or more).
int QN_LinuxVpnServiceConfig(const void *Data, size_t Size);
// { "type": 8, "dispatchConfPort": <Port> } and a zero byte: 0, -12, -22 or the send's error.
int QN_LinuxVpnServiceSendDispatchConfPort(uint16_t Port);
// "hello" and a zero byte, unless the debug marker exists: 0 or the send's error.
int QN_LinuxVpnServiceProbe(void);
// Whether the GUI's socket is there (without a message to it; the debug marker counts as
// there): 0, or the negative errno value (-ENOENT when it is missing).
int QN_LinuxVpnServiceReachable(void);
// Moves the debug marker (tests only; nullptr restores QN_VPN_SERVICE_DEBUG_MARKER).
void QN_LinuxVpnServiceSetDebugMarker(const char *Path);

#endif
