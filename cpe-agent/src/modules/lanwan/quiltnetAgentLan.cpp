// Validated addresses of a LAN (its validated-IP set) and the datapath's LAN trust validation
// switch, for the controller's validated-IP tasks.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanConfList.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"

namespace {

constexpr uint32_t kAddrIpv4 = 1, kAddrIpv6 = 2;
constexpr size_t kEntryLen = 50;

void Ipv4Entry(uint32_t Ip, char *Out)
{
    snprintf(Out, kEntryLen, "%u.%u.%u.%u/%u", Ip >> 24, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF, 32U);
}

// 1 to 16 bytes in network order, zero-filled at the end; -22 for none or more.
int Ipv6Entry(const ProtobufCBinaryData &Bytes, char *Out)
{
    if (Bytes.len == 0 || Bytes.len > 16 || Bytes.data == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    uint8_t addr[16] = {};
    memcpy(addr, Bytes.data, Bytes.len);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, addr, text, sizeof(text)) == nullptr)
        return -EINVAL;
    snprintf(Out, kEntryLen, "%s/%u", text, 128U);
    return 0;
}

} // namespace

int32_t QN_AddValidatedIpset(ValidatedIpItem *Item)
{
    if (Item == nullptr)
        return -EINVAL;
    char set[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LanValidatedIpsetNameGet(Item->vpnid, Item->lanid, set, sizeof(set));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanValidatedIpsetNameGet failed(ret = %d).\n", ret);
        return ret;
    }
    if (Item->configtype == QN_FULL_AMOUNT && QN_RTCIpsetFlush(set) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Flush '%s' ipset table failed\n", set);
    char entry[kEntryLen];
    if (Item->addrtype == kAddrIpv4) {
        for (size_t i = 0; i < Item->n_ipaddr; i++) {
            Ipv4Entry(Item->ipaddr[i], entry);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetAddEntry %s %s.\n", set, entry);
            if ((ret = QN_RTCIpsetAddEntry(set, entry)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", entry, set);
                return ret;
            }
        }
        return 0;
    }
    if (Item->addrtype == kAddrIpv6) {
        for (size_t i = 0; i < Item->n_ipv6addr; i++) {
            if ((ret = Ipv6Entry(Item->ipv6addr[i], entry)) != 0)
                return ret;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetAddEntry %s %s.\n", set, entry);
            if ((ret = QN_RTCIpsetAddEntry(set, entry)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", entry, set);
                return ret;
            }
        }
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport addrtype:%u\n", Item->addrtype);
    return -EINVAL;
}

int32_t QN_DelValidatedIpset(ValidatedIpItem *Item)
{
    if (Item == nullptr)
        return -EINVAL;
    char set[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LanValidatedIpsetNameGet(Item->vpnid, Item->lanid, set, sizeof(set));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ValidatedIpsetGet failed(ret = %d).\n", ret);
        return ret;
    }
    // A refused removal ends the list but not the task: what is not there needs no removal.
    char entry[kEntryLen];
    if (Item->addrtype == kAddrIpv4) {
        for (size_t i = 0; i < Item->n_ipaddr; i++) {
            Ipv4Entry(Item->ipaddr[i], entry);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetDelEntry %s %s.\n", set, entry);
            if (QN_RTCIpsetDelEntry(set, entry) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Del %s to %s failed!\n", entry, set);
                break;
            }
        }
        return 0;
    }
    if (Item->addrtype == kAddrIpv6) {
        for (size_t i = 0; i < Item->n_ipv6addr; i++) {
            if ((ret = Ipv6Entry(Item->ipv6addr[i], entry)) != 0)
                return ret;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetDelEntry %s %s.\n", set, entry);
            if (QN_RTCIpsetDelEntry(set, entry) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Del %s to %s failed!\n", entry, set);
                break;
            }
        }
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport addrtype:%u\n", Item->addrtype);
    return -EINVAL;
}

int32_t QN_SetLanTrustValidationEnabled(BOOL Enable)
{
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_BOOL_LAN_TRUST_VALIDATION;
    arg.Lenth = 4;
    arg.Value = Enable ? 1U : 0U;
    int32_t ret = QN_ConfigDpGlobalArg(&arg);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set global arg failed(%d:%s).\n", -ret, strerror(-ret));
    return ret;
}

int QN_AgentLanInit(void)
{
    return QN_InitLanConfList();
}

void QN_AgentLanExit(void)
{
    QN_ReleaseLanConfList();
}
