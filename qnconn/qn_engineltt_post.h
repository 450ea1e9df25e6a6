// The configuration events that create and delete engine tunnels, posted to an engine without
// waiting: the engine runs them on its own thread and frees them. Kept apart so that the engine's
// platform headers and the datapath's locking headers never meet in one file.
#ifndef QN_ENGINE_LTT_POST_H
#define QN_ENGINE_LTT_POST_H

#include <stdint.h>

struct _ORV_OPAQUE_ENGINE;
struct _ORV_LTT_SRL;

// A master tunnel's flow key as the engine sees it (local end first; IPv4 addresses in host order
// in the first 4 bytes).
typedef struct _QN_ENG_LTT_POST {
    uint8_t ShaperId;
    uint32_t ConnId;
    uint32_t TunnelId;
    uint8_t SrcIp[16];
    uint8_t DstIp[16];
    uint16_t SrcPort;
    uint16_t DstPort;
    uint8_t IsV6;
    uint32_t Viid;
} QN_ENG_LTT_POST;

// 0 once posted; -14005 without memory for the request; -14006 when the engine took no events.
int QN_EngLttPostCreate(struct _ORV_OPAQUE_ENGINE *Engine, const QN_ENG_LTT_POST *Req);
// Eop: 1 reset, 2 at once. Codes as above.
int QN_EngLttPostDelete(struct _ORV_OPAQUE_ENGINE *Engine, uint32_t TunnelId, uint8_t Eop);

// A slave made on the engine from an exported master (Srl, with the slave's own ports), waiting
// until the engine ran it: 0, the engine's failure code, or -14006 when the engine took no events.
int QN_EngLttPostCreateSlaveWait(struct _ORV_OPAQUE_ENGINE *Engine, const struct _ORV_LTT_SRL *Srl);

#endif
