// The sysctl monitor: keeps the kernel settings that the datapath needs (forwarding on, reverse-
// path filtering off, enough inotify instances), puts a setting back as soon as something else
// rewrites it (inotify IN_CLOSE_WRITE on the /proc/sys files), and restores the earlier values
// when the datapath ends. Results are 0 or a positive errno value.
#ifndef QN_SYSCTL_MONITOR_H
#define QN_SYSCTL_MONITOR_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QNENV_SYSCTL_MAX_ROWS 5
#define QNENV_SYSCTL_EVENT_BUF 8192

typedef struct _QNENV_SYSCTL_ENTRY {
    const char *Path;
    int32_t Value;
    // The value is a floor: a higher setting is left as it is (a limit that the host raised
    // further must not be lowered).
    BOOL AtLeast;
} QNENV_SYSCTL_ENTRY;

typedef struct _QNENV_SYSCTL_ROW {
    const QNENV_SYSCTL_ENTRY *Cfg; // null when the row is not managed
    int Wd;                        // inotify watch, -1 when none
    int32_t Saved;                 // the value before the monitor changed it
    BOOL Changed;
} QNENV_SYSCTL_ROW;

typedef struct _QNENV_SYSCTL {
    int Fd; // inotify descriptor, -1 until the monitor is complete
    uint8_t Buf[QNENV_SYSCTL_EVENT_BUF];
    uint32_t BufLen;
    uint32_t RowNum;
    QNENV_SYSCTL_ROW Rows[QNENV_SYSCTL_MAX_ROWS];
} QNENV_SYSCTL;

// The enforced settings, in row order.
extern const QNENV_SYSCTL_ENTRY _SYSCTL_CFG[QNENV_SYSCTL_MAX_ROWS];

int QNEnv_SysCtlCreate(QNENV_SYSCTL **SysCtl);
// The same over another table of at most QNENV_SYSCTL_MAX_ROWS rows; row 0 is set before the
// inotify instance exists and always counts as managed. The table must outlive the monitor.
int QNEnv_SysCtlCreateWithTable(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, QNENV_SYSCTL **SysCtl);
// Called when the inotify descriptor is readable: 0, 74 (EBADMSG) or the errno of a failed read.
int QNEnv_SysCtlHandleEvents(QNENV_SYSCTL *SysCtl);
int QNEnv_SysCtlFd(const QNENV_SYSCTL *SysCtl);
// Closes the descriptor, writes the saved values back and frees; accepts null.
void QNEnv_SysCtlDestroy(QNENV_SYSCTL *SysCtl);
// Enforces every row of the table once; the number of rows.
int QNEnv_SysCtlSanityCheck(void);

#endif
