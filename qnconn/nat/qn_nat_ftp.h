// The FTP gateway: finds the data-connection address and port that PORT, EPRT, 227 and 229
// carry in the control connection, and when the NAT translated the announcing side, rewrites
// them to the NAT address and a port of the expected-flow table that leads back to them.
//
// Every scan stays inside [payload, tail); a rewrite that would grow past the tail room is
// not made.
#ifndef QN_NAT_FTP_H
#define QN_NAT_FTP_H

#include <stdint.h>

#include "qnconn/flow/qn_flow.h"

typedef enum _QN_FTP_TYPE {
    QN_FTP_TYPE_PORT = 0,
    QN_FTP_TYPE_PASV = 1,
    QN_FTP_TYPE_EPRT = 2,
    QN_FTP_TYPE_EPSV = 3,
} QN_FTP_TYPE;

#define QN_FTP_REWRITE_BUF_LEN 27

// Parser of one argument: characters matched (0 for failure); the address in host order.
typedef uint32_t (*QN_FTP_PARSER)(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term,
                                  uint32_t *MatchOff);

int QN_FtpPayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);

// 1 found, 0 not this pattern, -1 a parse error or an incomplete text.
int _QN_FindPattern(const char *Data, uint32_t DataLen, const char *Pattern, uint32_t PatternLen, char Skip, char Term,
                    uint32_t *MatchOff, uint32_t *MatchLen, uint32_t *Addr, uint16_t *Port, QN_FTP_PARSER Parser);
uint32_t _QN_GetNumber(const char *Text, uint32_t Len, uint32_t *Numbers, uint32_t Count, char Sep, char Term);
uint32_t _QN_GetPort(const char *Text, uint32_t Pos, uint32_t Len, char Delim, uint16_t *Port);
uint32_t _QN_RFC959(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff);
uint32_t _QN_RFC1123(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff);
uint32_t _QN_EPRT(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff);
uint32_t _QN_EpsvResponse(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term,
                          uint32_t *MatchOff);
// Addresses in host order.
int _QN_GetNatInfo(const QN_FLOW *Flow, uint32_t Addr, uint32_t *NatAddr);
uint16_t _QN_FtpExpFlowGenerate(QN_FLOW *Flow, uint32_t NatAddr, uint32_t Addr, uint16_t Port);
// NatAddr in network order.
uint32_t _QN_NatFtpFmt(const QN_FLOW *Flow, uint32_t FtpType, char *Buf, uint32_t Size, uint32_t NatAddr,
                       uint16_t NatPort);
int _QN_NatContentMangle(uint8_t *Match, uint32_t MatchLen, const char *Text, uint32_t TextLen, uint8_t **Tail,
                         uint32_t Room);

#endif
