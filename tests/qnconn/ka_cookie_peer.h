// A passive end's view of whether its peer carries back the cookie of its echoes, set for tests
// whose peer never does.
#ifndef QN_TESTS_KA_COOKIE_PEER_H
#define QN_TESTS_KA_COOKIE_PEER_H

#include <stdint.h>

#include "qnconn/conn/qn_asks.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_state.h"

namespace qntest {

// The passive end made its cookie long enough ago that a peer which never carried it back is taken
// for one of an earlier build: the keep-alives it takes are believed as they come.
inline void PeerOfAnEarlierBuild(QN_CONN *C)
{
    const uint64_t now = QN_ConnNowMs();
    (void)QN_AskCookieTurn(&C->KaCookie, now, QN_AskCookieNew());
    C->KaCookie.Carried = 0;
    C->KaCookie.SinceMs = now > 3600000U ? now - 3600000U : 0;
}

} // namespace qntest

#endif
