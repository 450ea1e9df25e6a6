// Request types of dispatch module 7 (QN_DISPATCH_MOD_ENGINE), shared by the datapath's engine
// settings handler and the agent's command client: an update type per engine setting, its read
// type 300 above it, and the accelerated-flow list.
#ifndef QN_DISPATCH_ENGINE_H
#define QN_DISPATCH_ENGINE_H

#define QN_DISPATCH_ENGINE_GET_OFFSET 300

typedef enum _QN_DISPATCH_TYPE_ENGINE {
    QN_DISPATCH_TYPE_ENGINE_UNSPEC = 0,
    QN_DISPATCH_TYPE_ENGINE_UPD_wanKbps = 1,
    QN_DISPATCH_TYPE_ENGINE_UPD_wanBurstBytes = 2,
    QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable = 3,
    QN_DISPATCH_TYPE_ENGINE_UPD_dataCompEnable = 4,
    QN_DISPATCH_TYPE_ENGINE_UPD_subnetAccEnable = 5,
    QN_DISPATCH_TYPE_ENGINE_UPD_shaperEnable = 6,
    QN_DISPATCH_TYPE_ENGINE_UPD_stats = 7,
    QN_DISPATCH_TYPE_ENGINE_UPD_version = 8,
    QN_DISPATCH_TYPE_ENGINE_UPD_hostFairTcpAccSessNum = 9,
    QN_DISPATCH_TYPE_ENGINE_UPD_pcapEnable = 10,
    QN_DISPATCH_TYPE_ENGINE_UPD_hostFairEnable = 11,
    QN_DISPATCH_TYPE_ENGINE_UPD_wanInKbps = 12,
    QN_DISPATCH_TYPE_ENGINE_UPD_wanInBurstBytes = 13,
    QN_DISPATCH_TYPE_ENGINE_UPD_hostFairUdpSessNum = 14,
    QN_DISPATCH_TYPE_ENGINE_UPD_cmd = 15,
    QN_DISPATCH_TYPE_ENGINE_UPD_hostFairTcpActSessNum = 16,
    QN_DISPATCH_TYPE_ENGINE_UPD_trackRandomLoss = 17,
    QN_DISPATCH_TYPE_ENGINE_UPD_maxTxEnable = 18,
    QN_DISPATCH_TYPE_ENGINE_UPD_conservMode = 19,
    QN_DISPATCH_TYPE_ENGINE_UPD_engSysEnable = 20,
    QN_DISPATCH_TYPE_ENGINE_UPD_srtt = 21,
    QN_DISPATCH_TYPE_ENGINE_GET_wanKbps = 301,
    QN_DISPATCH_TYPE_ENGINE_GET_wanBurstBytes = 302,
    QN_DISPATCH_TYPE_ENGINE_GET_tcpAccEnable = 303,
    QN_DISPATCH_TYPE_ENGINE_GET_dataCompEnable = 304,
    QN_DISPATCH_TYPE_ENGINE_GET_subnetAccEnable = 305,
    QN_DISPATCH_TYPE_ENGINE_GET_shaperEnable = 306,
    QN_DISPATCH_TYPE_ENGINE_GET_stats = 307,
    QN_DISPATCH_TYPE_ENGINE_GET_version = 308,
    QN_DISPATCH_TYPE_ENGINE_GET_hostFairTcpAccSessNum = 309,
    QN_DISPATCH_TYPE_ENGINE_GET_pcapEnable = 310,
    QN_DISPATCH_TYPE_ENGINE_GET_hostFairEnable = 311,
    QN_DISPATCH_TYPE_ENGINE_GET_wanInKbps = 312,
    QN_DISPATCH_TYPE_ENGINE_GET_wanInBurstBytes = 313,
    QN_DISPATCH_TYPE_ENGINE_GET_hostFairUdpSessNum = 314,
    QN_DISPATCH_TYPE_ENGINE_GET_cmd = 315,
    QN_DISPATCH_TYPE_ENGINE_GET_hostFairTcpActSessNum = 316,
    QN_DISPATCH_TYPE_ENGINE_GET_trackRandomLoss = 317,
    QN_DISPATCH_TYPE_ENGINE_GET_maxTxEnable = 318,
    QN_DISPATCH_TYPE_ENGINE_GET_conservMode = 319,
    QN_DISPATCH_TYPE_ENGINE_GET_engSysEnable = 320,
    QN_DISPATCH_TYPE_ENGINE_GET_srtt = 321,
    QN_DISPATCH_TYPE_ENGINE_GET_FLOW = 322,
    QN_DISPATCH_TYPE_ENGINE_MAX = 323,
} QN_DISPATCH_TYPE_ENGINE;

// The engine's tcpFlags setting (single-record type) and its bit that the transparent
// connection's tunnels (LTT version 1) need.
#define QN_ENGINE_CMD_tcpFlags 73
#define QN_ENGINE_TCPFLAGS_LTTV1 0x40000U

#endif
