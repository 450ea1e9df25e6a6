// The engine's version-2 tunnels in their least form: creating a connection's set establishes
// every tunnel at once and reports the set established; deleting it marks them down.
// Replaced by the engine's LTT tunnel manager.
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/qos/qn_engine.h"

int QN_EngLttCreate(QN_CONN_LTT_SET *Set, uint32_t ConnId, uint32_t VpnId, bool Passive, uint8_t ShaperId)
{
    (void)VpnId;
    (void)Passive;
    (void)ShaperId;
    if (Set == nullptr)
        return -22;
    const uint32_t n = static_cast<uint32_t>(Set->TcpNum) + Set->UdpNum;
    const uint32_t engines = QN_EngineNum() != 0 ? QN_EngineNum() : 1;
    for (uint32_t i = 0; i < n; i++) {
        QN_CONN_LTT_ENTRY &e = Set->Entry[i];
        const bool udp = i >= Set->TcpNum;
        const uint32_t idx = udp ? i - Set->TcpNum : i;
        e.TunnelId = ((ConnId & 0xFFFFFFU) << 8) | (udp ? 0x40U : 0U) | (idx & 0x1FU);
        e.EngineId = static_cast<uint8_t>(idx % engines);
        __atomic_store_n(&e.State, 1, __ATOMIC_RELEASE);
    }
    QN_ConnLttEstablishedEvent(ConnId);
    return 0;
}

void QN_EngLttDelete(QN_CONN_LTT_SET *Set, bool EopReset)
{
    (void)EopReset;
    if (Set == nullptr)
        return;
    const uint32_t n = static_cast<uint32_t>(Set->TcpNum) + Set->UdpNum;
    for (uint32_t i = 0; i < n; i++)
        __atomic_store_n(&Set->Entry[i].State, 0, __ATOMIC_RELEASE);
}

bool QN_EngLttIsAllUp(const QN_CONN_LTT_SET *Set)
{
    if (Set == nullptr)
        return false;
    const uint32_t n = static_cast<uint32_t>(Set->TcpNum) + Set->UdpNum;
    for (uint32_t i = 0; i < n; i++)
        if (__atomic_load_n(&Set->Entry[i].State, __ATOMIC_ACQUIRE) == 0)
            return false;
    return true;
}

void QN_EngLttRecoverCheck(uint8_t, uint32_t, uint8_t, QN_CONN_LTT_SET *) {}
