// Who may ask what on the dispatch ports. Root may send every request; the owner user (the
// desktop user whose GUI shows statistics) may only read, dump and switch packet captures.
// Every request that is not listed as such here changes datapath state and is root's alone,
// so a module or type added later stays closed to the owner until it is listed.
#ifndef QN_DISPATCH_ACCESS_H
#define QN_DISPATCH_ACCESS_H

#include <stdint.h>

// True when a peer that is not root may send this request (module, type).
bool QN_DispatchOwnerMay(uint8_t Module, uint16_t Type);

#endif
