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

// The host's values before the first datapath started: taken by the service daemon, inherited
// by every datapath it forks, and written back whenever a datapath ends, however it ended, so
// a datapath that was killed never leaves its settings behind as the "earlier" ones of the next.
typedef struct _QNENV_SYSCTL_EARLIER {
    BOOL Known[QNENV_SYSCTL_MAX_ROWS];
    int32_t Value[QNENV_SYSCTL_MAX_ROWS];
} QNENV_SYSCTL_EARLIER;

// The enforced settings, in row order, for the TUN interface of this run (QN_TunName): the
// inotify instance limit, all.rp_filter, the TUN interface's rp_filter, IPv4 and IPv6
// forwarding. The device's row is missing while the device is; the 5 s check covers it then.
const QNENV_SYSCTL_ENTRY *QNEnv_SysCtlCfg(void);

// The process's record of earlier values (QNEnv_SysCtlCfg rows).
QNENV_SYSCTL_EARLIER *QNEnv_SysCtlEarlier(void);
// Reads the current value of each row not known yet into Earlier.
void QNEnv_SysCtlRecordEarlier(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, QNENV_SYSCTL_EARLIER *Earlier);
// Writes every known value of Earlier back (a missing setting is skipped).
void QNEnv_SysCtlRestoreEarlier(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, const QNENV_SYSCTL_EARLIER *Earlier);

// The state file of the earlier values ("<path> <value>" lines): it outlives a daemon that was
// killed, so "-c" and the next daemon still know the host's values from before the first start.
// Root's own file (0600, written to a new file and renamed); a file that is not a regular file
// of root's, writable by nobody else, is not read.
// Save: 0 or a positive errno value.
int QNEnv_SysCtlSaveEarlier(const char *Path, const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows,
                            const QNENV_SYSCTL_EARLIER *Earlier);
// Fills the rows not known yet from the file: 0, ENOENT without a file, EPERM for a file refused
// as above, or another positive errno value. Lines of other settings and bad lines are skipped.
int QNEnv_SysCtlLoadEarlier(const char *Path, const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows,
                            QNENV_SYSCTL_EARLIER *Earlier);

// Over QNEnv_SysCtlCfg and the process's earlier record.
int QNEnv_SysCtlCreate(QNENV_SYSCTL **SysCtl);
// The same over another table of at most QNENV_SYSCTL_MAX_ROWS rows; row 0 is set before the
// inotify instance exists and always counts as managed. The table must outlive the monitor.
// A row known in Earlier (may be null) is restored to that value, not to the one found.
int QNEnv_SysCtlCreateWithTable(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, const QNENV_SYSCTL_EARLIER *Earlier,
                                QNENV_SYSCTL **SysCtl);
// Called when the inotify descriptor is readable: 0, 74 (EBADMSG) or the errno of a failed read.
int QNEnv_SysCtlHandleEvents(QNENV_SYSCTL *SysCtl);
int QNEnv_SysCtlFd(const QNENV_SYSCTL *SysCtl);
// Closes the descriptor, writes the saved values back and frees; accepts null.
void QNEnv_SysCtlDestroy(QNENV_SYSCTL *SysCtl);
// Enforces every row of the table once; the number of rows.
int QNEnv_SysCtlSanityCheck(void);

#endif
