// Test hooks of the connection layer's stand-in: the links and link addresses that IMC module 3
// adds and deletes with their acknowledgements, the connection list read in pages, and the
// notes of a full configuration.
#ifndef QN_CONN_STANDIN_H
#define QN_CONN_STANDIN_H

#include <stdint.h>

#include <string>

// Registers the handler of IMC module 3: 0 or the registration's failure.
int QN_ConnStandinImcRegister(void);
void QN_ConnStandinImcUnregister(void);
// The next request of that module and operation is answered with Code (0 or negative).
void QN_ConnStandinFailNext(uint8_t Mod, uint16_t Op, int32_t Code);
// Seeds Count connections (labels 1..Count) with Tcp and Udp LTT tunnels each.
void QN_ConnStandinSeedConns(uint32_t Count, uint8_t Tcp, uint8_t Udp);
// {"fullconfig":..,"links":[..],"linkips":[..],"globalargs":[..]} on one line; global arguments
// (operation 26) are recorded in the order received.
std::string QN_ConnStandinDumpJson(void);

// The applier of global arguments (operation 26), set at the datapath's start: each record
// received is answered with its result.
struct _QN_GLOBAL_ARG;
typedef int (*QN_CONN_GLOBAL_ARGS_FUNC)(const struct _QN_GLOBAL_ARG *Arg);
void QN_ConnGlobalArgsFuncSet(QN_CONN_GLOBAL_ARGS_FUNC Func);

// The WAN that connection ConnId leaves through (QN_ConnWanIdGet); one connection at a time,
// WanId 0 forgets it.
void QN_ConnStandinSetWanId(uint32_t ConnId, uint8_t WanId);

// The engine output last handed to a connection: Kind 'T' transmit, 'R' receive, 't' and 'r'
// the transparent connections; IfIndex as given (0 for the transparent ones); Count of all.
typedef struct _QN_CONN_STANDIN_CONT {
    char Kind;
    uint32_t IfIndex;
    uint32_t PolicyId;
    uint64_t Count;
} QN_CONN_STANDIN_CONT;
QN_CONN_STANDIN_CONT QN_ConnStandinLastCont(void);

// For the full-configuration stand-in: note every link, remove those not sent again since,
// or forget the notes.
void QN_ConnStandinFullConfigNote(void);
void QN_ConnStandinFullConfigRemoveNoted(void);
void QN_ConnStandinFullConfigDropNotes(void);

#endif
