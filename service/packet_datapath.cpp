#include "service/packet_datapath.h"

#include "qnconn/uspace_datapath.h"
#include "service/conn_event_log.h"
#include "service/tun_device.h"

int QN_PacketDatapathInit(void)
{
    QN_USPACE_DATAPATH_CFG cfg = {};
    cfg.OutputFunc = QNEnv_TunSend;
    cfg.DirectNotifyFunc = QN_LinuxDeviceDirectlyNotify;
    return QN_UspaceDatapathInit(&cfg);
}

void QN_PacketDatapathRelease(void)
{
    QN_UspaceDatapathRelease();
}

int QN_PacketEnterDatapath(int Direction, const uint8_t *Bytes, uint32_t Length, int Flags)
{
    return QN_UspaceNetIoPktProcess(Direction, 0, 255, Bytes, Length, Flags);
}

void QN_PacketDatapathFlush(void)
{
    QN_UspaceNetIoPktFlush();
}
