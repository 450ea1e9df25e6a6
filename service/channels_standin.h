// The few services of the loopback channels that the service side calls, until the dispatch
// and IMC channels are built into the base runtime: the port pairs the daemon chooses (inherited
// by the forked processes), the owner uid admitted on the dispatch channel, and one IMC set.
// The definitions are weak: the channels' own take over as soon as they are linked in. Once
// they exist, include their headers instead and remove this stand-in.
#ifndef QN_CHANNELS_STANDIN_H
#define QN_CHANNELS_STANDIN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

void QN_DispatchSetServerPort(uint16_t ConfigPort, uint16_t NotifyPort);
void QN_DispatchGetServerPort(uint16_t *ConfigPort, uint16_t *NotifyPort);
void QN_ImcSetServerPort(uint16_t ConfigPort, uint16_t ReportPort);
void QN_ImcGetServerPort(uint16_t *ConfigPort, uint16_t *ReportPort);
void QN_DispatchServerSetOwner(uid_t Uid);
// Without the IMC client nothing reaches a datapath: -107 (not connected).
int QN_ImcConfSet(uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes);

#endif
