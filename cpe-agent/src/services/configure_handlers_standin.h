// Test hooks of the handler stand-ins (configure_handlers_standin.cpp, link_config_standin.cpp):
// each call is recorded as one line "<handler> <arguments>", and a test may script the result of
// a handler's next call.
#ifndef QN_CONFIGURE_HANDLERS_STANDIN_H
#define QN_CONFIGURE_HANDLERS_STANDIN_H

#include <stdint.h>

#include <string>
#include <vector>

// The next call of Handler answers Result (once); later calls answer 0 again.
void QN_ConfigStandinSetNext(const std::string &Handler, int32_t Result);
std::vector<std::string> QN_ConfigStandinCalls(void);
void QN_ConfigStandinReset(void);
// Records one call and answers its scripted result (0 when none).
int32_t QN_ConfigStandinRecord(const std::string &Handler, const std::string &Args);

#endif
