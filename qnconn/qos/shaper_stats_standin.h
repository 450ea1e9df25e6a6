// Test hook of the shaper stand-in.
#ifndef QN_SHAPER_STATS_STANDIN_H
#define QN_SHAPER_STATS_STANDIN_H

// Every later QN_CtlShaperAdd answers Ret (0: normal again).
void QN_ShaperStandinFailAdd(int Ret);

#endif
