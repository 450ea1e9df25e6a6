// The walk behind QN_ConnPersistentConfRecovery, for the tests that hand it a list of their own.
#ifndef QN_CONN_CONFIG_INTERNAL_H
#define QN_CONN_CONFIG_INTERNAL_H

#include "librtc/rtc_sqlite.h"

// Sends each stored connection (a list node: the link, then one QN_CONF_CONN) whose WAN is
// usable for connections with a plain IMC add, in list order; the first failure ends the walk
// and is returned. The list is released in every case; none gives 0.
int _QN_ConnReplayStored(QN_PersistentConfList *List);

#endif
