// The datapath's global arguments as text: the one-keyword command of dispatch module 2 type 17
// and the global configuration text of type 18. Both reach settings that every layer of the
// datapath owns, so they live at its top; the tunnel layer calls them through its text hooks.
#ifndef QN_CONN_CMD_H
#define QN_CONN_CMD_H

#include <stdint.h>

// Applies "keyword:value" (keywords are case-sensitive): 0, -22, or the label-switch setter's
// result. Values the command ignores change nothing and answer 0.
int QN_ConnCmdCmdUpd(const char *CmdStr);
// The global configuration, one "key: value" line per setting: 0, or
// QN_ERR_QNCONN_CONVERT_TO_STR_FAILED when it did not fit.
int QN_DpGlobalConfToStr_NL(char *Buf, int32_t Size);

#endif
