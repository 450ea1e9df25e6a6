// The NETIO text commands turned into records, and the names and address texts that the
// interface listing prints. A converter writes nothing but the record it is given and never
// reads past its bound.
#ifndef QN_NETIO_CONF_CONVERT_H
#define QN_NETIO_CONF_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_inet_addr.h"

// Capture argument types.
#define QN_PCAP_ARG_PKT_MAX_LEN 0
#define QN_PCAP_ARG_FILE_MAX_NUM 1
#define QN_PCAP_ARG_FILE_MAX_SIZE 2
#define QN_STR_PCAP_PKT_MAX_LEN "pkt_max_len"
#define QN_STR_PCAP_FILE_MAX_NUM "file_max_num"
#define QN_STR_PCAP_FILE_MAX_SIZE "file_max_size"

typedef struct _QN_PCAP_ARG {
    uint8_t Type;
    uint32_t Value;
} QN_PCAP_ARG;

// Each: 0 or a negative code (-22 malformed, -5 interface "ip" without value, -2 unknown WAN
// type name).
int QN_NetIoIfTblCmdToConf(const char *Text, uint32_t Bound, QN_CONF_IF *Conf);
int QN_NetIoLanTblCmdToConf(const char *Text, uint32_t Bound, QN_CONF_LAN *Conf);
int QN_NetIoWanTblCmdToConf(const char *Text, uint32_t Bound, QN_CONF_WAN *Conf);
int QN_NetIoPcapEnableCmdToConf(const char *Text, uint32_t Bound, uint32_t *Enable);
int QN_NetIoPcapArgCmdToConf(const char *Text, uint32_t Bound, QN_PCAP_ARG *Arg);
// An unreadable or zero address leaves the record zero and still answers 0.
int QN_NetIoVIPToConf(const char *Text, uint32_t Bound, QN_IP_TYPE_ADDR *Addr);
int QN_NetIoParseIpStr(const char *Text, QN_CONF_IPMULTI *Multi);
int QN_NetIoParseIp6Str(const char *Text, QN_CONF_IP6MULTI *Multi);
void _QN_NetIoParseSubIf(const char *Text, QN_CONF_SUBIF_LIST *List);
int _QN_NetIoGetMac(const char *Text, uint32_t Len, uint8_t *Mac);
// Address lists as text; the stored words are printed byte by byte as they lie in memory.
void QN_NetIoGetIpStr(char *Buf, size_t Size, const QN_CONF_IPMULTI *Multi);
void QN_NetIoGetIp6Str(char *Buf, size_t Size, const QN_CONF_IP6MULTI *Multi);
const char *QN_IfGetTypeStr(uint8_t Type);
int QN_IfGetType(const char *Name, uint8_t *Type);
const char *QN_IfGetProtoStr(uint8_t Proto);
int QN_IfGetProto(const char *Name, uint8_t *Proto);

#endif
