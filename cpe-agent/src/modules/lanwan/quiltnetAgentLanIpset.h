// Names of the datapath sets the agent creates or refers to, one scheme for every module, and
// the parsers that turn a stored peer-site set name back into its numbers. Names are at most
// 63 characters; callers pass 64-byte buffers.
#ifndef QN_AGENT_LAN_IPSET_H
#define QN_AGENT_LAN_IPSET_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

#define QN_IPSET_NAME_BUF_LEN 64

// Every builder returns 0, or -75 when the name does not fit the buffer (a size of 0 included):
// the buffer then holds the cut text and must not be used.
int QN_LocalSiteSuperIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *SuperIpset,
                                  size_t SuperIpsetSize);
// This agent's own local site trust set: VPN 0 carries the customer and device ids, every
// other VPN 0 and 0.
int QN_LocalSiteSuperIpsetNameGetByVpnId(uint32_t VpnId, char *SuperIpset, size_t SuperIpsetSize);
int QN_LanSuperIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize);
int QN_LanTrustSuperIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize);
int QN_LanTrustStaticIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize);
int QN_LanUndStaticIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize);
int QN_LanValidatedIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize);
int QN_LanDynRtIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize);
// -22 for an address type other than 0 (IPv4) or 1 (IPv6); nothing is written then.
int QN_BgpNeighIpsetNameGet(uint32_t VpnId, const QN_CONF_IP_MASK *NeighIp, char *NeighIpset, size_t NeighIpsetSize);
int QN_PeerSiteSuperIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *SuperIpset,
                                 size_t SuperIpsetSize);
// IsStaticRt non-zero: the "_static" form, zero: the "_dyn" form.
int QN_PeerSiteLanIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId, char *Ipset,
                               size_t IpsetSize, BOOL IsStaticRt);
int QN_PeerSiteOrchIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId, char *Ipset,
                                size_t IpsetSize, BOOL IsStaticRt);
int QN_LPMPolicyIpsetNameGet(uint32_t VpnId, char *Ipset, size_t IpsetSize);
int QN_PublishRtIpsetNameGet(uint32_t VpnId, char *Ipset, size_t IpsetSize);

// "vpn<v>_super_<c>_<k>..." back into its numbers: 0 or -22 (the out-values then hold what was
// read so far). What follows the client id is not examined.
int QN_GetSuperIpsetInfoByName(uint32_t *VpnId, uint32_t *CustomerId, uint32_t *ClientId, const char *IpsetName,
                               size_t NameLen);
// "vpn<v>_cpe_<c>_<k>_lan<p>..." back into its numbers: 0 or -22; the suffix is not examined.
int QN_GetLanIpsetInfoByName(uint32_t *VpnId, uint32_t *CustomerId, uint32_t *ClientId, uint32_t *LanPortId,
                             const char *IpsetName, size_t NameLen);

// The set group of one LAN, created before its record goes to the datapath: the VPN's local site
// trust super set (shared by its LANs), the LAN super and LAN trust super sets, the static trust,
// static und and validated sets (emptied) and the dynamic-route set (kept), and their
// memberships. "Already exists" counts as success. 0 or the first failure; nothing is undone.
int QN_LanIpsetCreateAll(uint32_t VpnId, uint32_t LanId);
// Takes the LAN's sets out of the local site trust set and destroys its two super sets with
// their members. "Not found" counts as success. 0 or the first failure.
int QN_LanIpsetDestroy(uint32_t VpnId, uint32_t LanId);

#endif
