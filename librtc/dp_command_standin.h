// What the datapath command client's stand-in recorded, for the tests that drive it.
#ifndef QN_DP_COMMAND_STANDIN_H
#define QN_DP_COMMAND_STANDIN_H

#include <string>
#include <vector>

#include "librtc/dp_command.h"

// The rules added so far, in order.
std::vector<std::string> QN_DpCommandStandinRules(void);
void QN_DpCommandStandinReset(void);
// How often the flow revalidation was asked for, and the answer it gives (0 unless set).
unsigned QN_DpCommandStandinRevalidations(void);
void QN_DpCommandStandinSetRevalidateResult(int Result);

#endif
