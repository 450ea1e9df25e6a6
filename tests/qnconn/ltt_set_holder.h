// A connection's LTT set as a test owns it: made as the connection layer makes it, freed with it.
#ifndef TESTS_QNCONN_LTT_SET_HOLDER_H
#define TESTS_QNCONN_LTT_SET_HOLDER_H

#include "qnconn/conn/qn_conn_ltt_cfg.h"

struct LttSetHolder {
    QN_ENG_LTT_CFG *Set = QN_ConnLttSetAlloc();
    LttSetHolder() = default;
    LttSetHolder(const LttSetHolder &) = delete;
    LttSetHolder &operator=(const LttSetHolder &) = delete;
    ~LttSetHolder() { QN_ConnLttSetFree(Set); }
    QN_ENG_LTT_CFG *operator->() const { return Set; }
    operator QN_ENG_LTT_CFG *() const { return Set; }
};

#endif
