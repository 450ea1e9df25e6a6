// The configuration the datapath gives itself at start: shaper 0, the interface "mobile", and
// LAN 1 and WAN 1 on it; removed again at release.
#include <errno.h>
#include <string.h>

#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/qn_log.h"

namespace {

#define DEF_ERR(...) QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

const char *const s_DefaultIfList[] = {"mobile"};
constexpr uint8_t kDefaultShaperId = 0;

void SetName(char *Dst, const char *Name)
{
    memset(Dst, 0, QN_CONF_IF_NAME_LEN);
    strncpy(Dst, Name, QN_CONF_IF_NAME_LEN - 1);
}

} // namespace

int _QN_NetIoDefaultShaperAdd(void)
{
    QN_CONF_SHAPER shaper = {};
    shaper.ShaperId = kDefaultShaperId;
    shaper.SharedNum = 1;
    shaper.WanKbps = 1000000;
    shaper.WanInKbps = 1000000;
    shaper.InBurstMs = 4;
    shaper.OutBurstMs = 4;
    int ret = QN_NetIoUpcalls()->CtlShaperAdd(&shaper, nullptr);
    if (ret < 0)
        DEF_ERR("add default shaper(%d) failed, ret=%d\n", kDefaultShaperId, ret);
    return ret;
}

// A failed allocation answers -12: reporting success there would start a datapath without its
// interface, LAN and WAN.
int QN_NetIoDefaultConfAdd(void)
{
    QN_CONF_IF *ifConf = static_cast<QN_CONF_IF *>(QN_NetIoMemAlloc(sizeof(QN_CONF_IF)));
    QN_CONF_LAN *lan = static_cast<QN_CONF_LAN *>(QN_NetIoMemAlloc(sizeof(QN_CONF_LAN)));
    QN_CONF_WAN *wan = static_cast<QN_CONF_WAN *>(QN_NetIoMemAlloc(sizeof(QN_CONF_WAN)));
    int ret = 0;
    if (ifConf == nullptr) {
        DEF_ERR("Failed to QN_NetIoMemAlloc of type QN_CONF_IF\n");
        ret = -ENOMEM;
    } else if (lan == nullptr) {
        DEF_ERR("Failed to QN_NetIoMemAlloc of type QN_CONF_LAN\n");
        ret = -ENOMEM;
    } else if (wan == nullptr) {
        DEF_ERR("Failed to QN_NetIoMemAlloc of type QN_CONF_WAN\n");
        ret = -ENOMEM;
    }
    if (ret == 0) {
        ret = _QN_NetIoDefaultShaperAdd();
        if (ret < 0)
            DEF_ERR("Add default shaper failed(ret = %d)\n", ret);
    }
    for (size_t i = 0; ret >= 0 && i < sizeof(s_DefaultIfList) / sizeof(s_DefaultIfList[0]); i++) {
        const char *name = s_DefaultIfList[i];
        memset(ifConf, 0, sizeof(*ifConf));
        SetName(ifConf->CommConf.IfName, name);
        ret = QN_IfConf(ifConf);
        if (ret < 0) {
            DEF_ERR("Add default if failed(ifname = %s ret = %d)\n", name, ret);
            break;
        }
        memset(lan, 0, sizeof(*lan));
        lan->CommConf.Id = static_cast<uint16_t>(i + 1);
        SetName(lan->PhyIfName, name);
        ret = QN_LanAdd(lan, nullptr);
        if (ret < 0) {
            DEF_ERR("Add default lan failed(lanId = %u phyif = %s ret = %d\n", static_cast<unsigned>(i + 1), name, ret);
            break;
        }
        memset(wan, 0, sizeof(*wan));
        wan->CommConf.WanId = static_cast<uint8_t>(i + 1);
        wan->CommConf.ShaperId = kDefaultShaperId;
        SetName(wan->PhyIfName, name);
        ret = QN_WanAdd(wan, nullptr);
        if (ret < 0) {
            DEF_ERR("Add default wan failed(wanId = %u phyif = %s ret = %d\n", static_cast<unsigned>(i + 1), name, ret);
            break;
        }
    }
    QN_NetIoMemFree(ifConf);
    QN_NetIoMemFree(lan);
    QN_NetIoMemFree(wan);
    return ret < 0 ? ret : 0;
}

void QN_NetIoDefaultConfDel(void)
{
    QN_NetIoUpcalls()->CtlShaperDel(kDefaultShaperId, nullptr);
    QN_CONF_IF *ifConf = static_cast<QN_CONF_IF *>(QN_NetIoMemZeroAlloc(sizeof(QN_CONF_IF)));
    if (ifConf == nullptr) {
        DEF_ERR("Alloc memory for ifconf failed.\n");
        return;
    }
    for (size_t i = 0; i < sizeof(s_DefaultIfList) / sizeof(s_DefaultIfList[0]); i++) {
        QN_LanDel(static_cast<uint16_t>(i + 1), nullptr);
        QN_WanDel(static_cast<uint8_t>(i + 1), nullptr);
        memset(ifConf, 0, sizeof(*ifConf));
        SetName(ifConf->CommConf.IfName, s_DefaultIfList[i]);
        int ret = QN_IfDel(ifConf);
        if (ret != 0) {
            DEF_ERR("QN_IfDel failed(ifname = %s, ret = %d)\n", s_DefaultIfList[i], ret);
            break;
        }
    }
    QN_NetIoMemFree(ifConf);
}
