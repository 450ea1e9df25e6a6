// The command client (quiltnet -D) and the owner of the daemon's control socket (-o).
#ifndef QN_SERVICE_CLIENT_H
#define QN_SERVICE_CLIENT_H

#include "service/service_args.h"

// The daemon serves one command at a time: a stop of a hung datapath (killed after 5 s) may
// follow a probe of it that waits 10 s.
#define QN_SERVICE_CLIENT_TIMEOUT_MS 30000

// Sends the words as commands to the service daemon ("start" becomes one start text with the
// serial, token and domains of DevInfo): 0 or a positive error number (a time-out is 11).
int QN_IssueUdsCommandToService(const char *const *Words, int Count, const QN_MOBILE_DEV_INFO *DevInfo);
// "[user][:group]", names or numbers: records the owner ids of the daemon's control socket
// (and of the dispatch channel). 0, or a positive errno value (22 for a name of 128 characters
// or more, 2 for a user or group that does not exist).
int _QNEnv_SetOwner(const char *Owner);

#endif
