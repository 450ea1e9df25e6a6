// Test hooks of the least module stand-ins: make a named start fail, and see which stand-ins
// are started.
#ifndef QN_MODULE_STANDIN_H
#define QN_MODULE_STANDIN_H

#include <stdint.h>

#include <string>
#include <vector>

// The start named Name ("QN_RuleInit") answers Code from now on; Code 0 clears it.
void QN_ModuleStandinFailSet(const char *Name, int Code);
// Names of the stand-in modules started and not stopped, in start order.
std::vector<std::string> QN_ModuleStandinStarted(void);

// For the stand-ins themselves: the start's result (recorded as started when 0), the stop.
int QN_ModuleStandinStart(const char *Name);
void QN_ModuleStandinStop(const char *Name);

// A least module: its start records it (or fails as set), its stop forgets it.
#define QN_MODULE_STANDIN(InitName, ExitName)                                                                          \
    int InitName(void)                                                                                                 \
    {                                                                                                                  \
        return QN_ModuleStandinStart(#InitName);                                                                       \
    }                                                                                                                  \
    void ExitName(void)                                                                                                \
    {                                                                                                                  \
        QN_ModuleStandinStop(#InitName);                                                                               \
    }
// The same for a start that takes the low-memory flag.
#define QN_MODULE_STANDIN_LOWMEM(InitName, ExitName)                                                                   \
    int InitName(uint32_t LowMem)                                                                                      \
    {                                                                                                                  \
        (void)LowMem;                                                                                                  \
        return QN_ModuleStandinStart(#InitName);                                                                       \
    }                                                                                                                  \
    void ExitName(void)                                                                                                \
    {                                                                                                                  \
        QN_ModuleStandinStop(#InitName);                                                                               \
    }

#endif
