// The datapath's notification entry: every datapath notification goes first to the in-process
// function, when one is set, and then to the dispatch notify clients.
#ifndef QN_DP_NOTIFY_H
#define QN_DP_NOTIFY_H

#include <stdint.h>

typedef void (*QN_DIRECT_NOTIFY_FUNC)(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

// Stores the in-process function (nullptr removes it).
void QN_DirectNotifyFuncSet(QN_DIRECT_NOTIFY_FUNC Func);
// The dispatch send's result: 0 or a negative code.
int QN_DpNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);
// The same for a record that carries secrets: the in-process function, then root's notify
// clients only.
int QN_DpNotifyRoot(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

#endif
