// The one-line texts through which an operator configures tunnels, host addresses and links on
// dispatch module 2: blank-separated key=value pairs turned into the same records the agent sends
// over IMC, so one set of table operations serves both. Keys ignore case and may be shortened to
// any prefix (the first key of the table that begins with it wins). A value outside its range
// fails the whole text with -22 and one error line; nothing is clipped to fit its field. Error
// lines never quote the value of a key text (cipher, HMAC or public key): only its length.
#ifndef QN_CONN_TEXT_H
#define QN_CONN_TEXT_H

#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"

// A tunnel text into the master record and, for a duplicate pair, the slave record (both zeroed
// by the caller): 0 with a master only, 1 with a slave too, -22 on any error.
int QN_CmdToConnConf(const char *CmdStr, int Len, QN_CONF_CONN *Master, QN_CONF_CONN *Slave);
// One "{...}" block of a tunnel text (without its braces): 0 or -22.
int _QN_CmdToConnConfSingle(const char *CmdStr, int Len, QN_CONF_CONN *Conf);
// Eight SLA numbers, each after one skipped character (the "=" before the first): the position
// after the last one, or nullptr when one is missing or does not fit its field.
const char *_QN_ConnCmdToSlaCfg(const char *CmdStr, QN_CONN_SLA_CFG *Sla);
// A path text: 0 or -22.
int QN_CmdToConnPathConf(const char *CmdStr, int Len, QN_CONF_LINK_PATH *Path);

// A host address text into Entry (zeroed by the caller), Type 1 (CPE) or 2 (POP): 0 or -22.
int QN_CmdToHostIpEntry(uint8_t Type, const char *CmdStr, int Len, QN_CONF_LINK_IP_ENTRY *Entry);
// A link text into Link (zeroed by the caller); ports, keep-alive and VPN ids start at their
// defaults: 0 or -22.
int QN_CmdToLinkConf(const char *CmdStr, int Len, QN_CONF_LINK *Link);

// The local UDP port of a link whose text names none.
#define QN_CON_UDP_PORT_DEFAULT 49152U
extern uint16_t g_ConUdpPort;

#endif
