// For tests of one participant of the full-configuration transaction without the connection
// layer's start: the coordinator, and the current net whose link table the link participant
// snapshots (without it every start answers -11002). Both go at the end of the scope.
#ifndef QN_TEST_FULL_CONFIG_SCOPE_H
#define QN_TEST_FULL_CONFIG_SCOPE_H

#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"

namespace qntest {

// The current net alone, for a test whose fixture starts the coordinator.
class CurrentNetScope {
public:
    CurrentNetScope() : ownNet_(QNCon_NetAdd(QN_ConnNetIdGet(), 1, 0) == 0) {}
    ~CurrentNetScope()
    {
        if (ownNet_)
            QNCon_NetDelete(QN_ConnNetIdGet());
    }
    CurrentNetScope(const CurrentNetScope &) = delete;
    CurrentNetScope &operator=(const CurrentNetScope &) = delete;

private:
    bool ownNet_;
};

class FullConfigScope {
public:
    FullConfigScope() { QN_DpFullConfigInit(); }
    ~FullConfigScope() { QN_DpFullConfigExit(); }
    FullConfigScope(const FullConfigScope &) = delete;
    FullConfigScope &operator=(const FullConfigScope &) = delete;

private:
    CurrentNetScope net_;
};

} // namespace qntest

#endif
