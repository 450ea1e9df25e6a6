// The datapath core's start and stop as the packet datapath's start uses them. Until the datapath
// core is built, datapath_core_standin.cpp starts only what the other processes talk to and what
// the base runtime needs of it: the log modules (with the log commands of dispatch module 8), the
// processors' memory module, the dispatch server on the inherited port pair (admitting root and
// the owner the service daemon set) and the IMC configuration server on the inherited IMC port.
#ifndef QN_DATAPATH_CORE_STANDIN_H
#define QN_DATAPATH_CORE_STANDIN_H

// The modules in their start order. 0, or the negative code of the first module that failed to
// start; the modules started before it are stopped again.
int QN_ModInit(void);
// Stops every started module, in the reverse order.
void QN_ModExit(void);

// The datapath start that packet I/O runs: the module start-up. 0 or a negative code.
int QN_DatapathInit(void);
void QN_DatapathRelease(void);

#endif
