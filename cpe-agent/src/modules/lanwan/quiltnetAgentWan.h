// The WAN record's flag bits and the colon-hex MAC text routines that the WAN conversion uses.
#ifndef QN_AGENT_WAN_H
#define QN_AGENT_WAN_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tessel/common/qn_conf_netio.h"

#define QN_MAC_ADDR_LEN 6
// "xx:xx:xx:xx:xx:xx": only this many characters of a MAC text are looked at.
#define QN_MAC_COLON_HEX_STR_LEN 17

// Byte 8 of the WAN's common part: bits 0-3 the type, then these.
#define QN_CONF_WAN_BIT_ORCH 0x10U
#define QN_CONF_WAN_BIT_BIND_MAC 0x20U
#define QN_CONF_WAN_BIT_SYS_ROUTE 0x40U
#define QN_CONF_WAN_BIT_MIN_USAGE 0x80U
// Byte 9.
#define QN_CONF_WAN_BIT_EXCLUSIVE 0x01U
#define QN_CONF_WAN_BIT_PERSISTENT 0x02U
#define QN_CONF_WAN_BIT_BACKUP 0x04U
#define QN_CONF_WAN_BIT_MULTI_SUBIF 0x08U
#define WAN_TYPE_MAX 8

// 1 when the first 17 characters hold five colons between runs of at most two hexadecimal
// digits (the scan ends at the first other character, or at a third digit in a run); a text
// of 16 characters or fewer is 0. Characters after the seventeenth are not looked at.
static inline int _QN_IsVaildColonHexadecMacStr(const char *MacStr, size_t MacStrLen)
{
    if (MacStr == nullptr || MacStrLen <= QN_MAC_COLON_HEX_STR_LEN - 1)
        return 0;
    unsigned colons = 0, digits = 0;
    for (size_t i = 0; i < QN_MAC_COLON_HEX_STR_LEN; i++) {
        const char c = MacStr[i];
        const int hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hex) {
            if (digits == 2)
                break;
            digits++;
        } else if (c == ':') {
            colons++;
            digits = 0;
        } else {
            break;
        }
    }
    return colons == QN_MAC_ADDR_LEN - 1 ? 1 : 0;
}

// The first min(MacArrSize, 6) bytes of a colon-hex MAC text: 0; -22 for a text not in that
// form; -34 when fewer than six numbers parse.
static inline int QN_FormatMacHexStrToArray(const char *MacHexStr, size_t MacHexStrLen, uint8_t *MacArr,
                                            size_t MacArrSize)
{
    if (MacArr == nullptr || !_QN_IsVaildColonHexadecMacStr(MacHexStr, MacHexStrLen))
        return -EINVAL;
    // The parse reads at most 17 characters: only those are copied, so the text needs no end.
    char text[QN_MAC_COLON_HEX_STR_LEN + 1];
    memcpy(text, MacHexStr, QN_MAC_COLON_HEX_STR_LEN);
    text[QN_MAC_COLON_HEX_STR_LEN] = '\0';
    unsigned int num[QN_MAC_ADDR_LEN] = {0};
    if (sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &num[0], &num[1], &num[2], &num[3], &num[4], &num[5]) !=
        QN_MAC_ADDR_LEN)
        return -ERANGE;
    const size_t n = MacArrSize < QN_MAC_ADDR_LEN ? MacArrSize : QN_MAC_ADDR_LEN;
    for (size_t i = 0; i < n; i++)
        MacArr[i] = static_cast<uint8_t>(num[i] & 0xFFU);
    return 0;
}

#endif
