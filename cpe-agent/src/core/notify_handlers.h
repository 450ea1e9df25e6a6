// What the notification callback hands to modules not built yet (policy states): their
// stand-ins live in notify_handlers_standin.cpp, each replaced when its module lands. Each takes
// the notice's payload record.
#ifndef QN_NOTIFY_HANDLERS_H
#define QN_NOTIFY_HANDLERS_H

void QN_PolicyStateNotifyRecord(const void *PolicyStateNotify);

#endif
