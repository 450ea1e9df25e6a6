// Who may ask what on the dispatch ports. Root may send every request; the owner user (the
// desktop user whose GUI shows statistics) may only read, dump and switch packet captures.
// Every request that is not listed as such here changes datapath state and is root's alone,
// so a module or type added later stays closed to the owner until it is listed.
#ifndef QN_DISPATCH_ACCESS_H
#define QN_DISPATCH_ACCESS_H

#include <stdint.h>

#include "tessel/common/dispatch_frame.h"

// True when a peer that is not root may send this request (module, type).
bool QN_DispatchOwnerMay(uint8_t Module, uint16_t Type);

// The same for a whole request. Besides the types above, the owner may send one engine command
// (type 15) with one text: the capture's file count ("engine=N pcapFileNum: M"), which the
// diagnosis sets before it switches the engine's capture on. Every other engine command, like
// every other setting, stays root's.
bool QN_DispatchOwnerMayRequest(const QN_DISPATCH_DESC *Desc);

#endif
