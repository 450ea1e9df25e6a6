// The settings of the command line, owned by the program's entry for the life of the process
// and handed by address to the service daemon, the datapath start and the agent start.
#ifndef QN_SERVICE_ARGS_H
#define QN_SERVICE_ARGS_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_SERVICE_PATH_LEN 1024
#define QN_SERVICE_TUN_NAME_LEN 16 // IFNAMSIZ
#define QN_SERVICE_DEFAULT_TUN_NAME "tun99"
#define QN_SERVICE_DEFAULT_BYPASS_MARK 999U

#define QN_DEV_INFO_SN_LEN 256
#define QN_DEV_INFO_TOKEN_LEN 128
#define QN_DEV_INFO_DOMAINS_LEN 1024

typedef struct _QN_SERVICE_ARGS {
    // The TUN interface name: points at TunNameBuf, which holds the validated -t text (the
    // argument list itself is overwritten by the process names).
    const char *TunName;
    uint16_t NfqBase;
    uint32_t BypassMark;
    uint32_t WanIfByConf;
    // The program's first argument: the process names are written over the argument block that
    // starts here.
    char *ProcName;
    uint32_t Mode;
    char WorkPath[QN_SERVICE_PATH_LEN];
    char ProductConfDir[QN_SERVICE_PATH_LEN];
    char TunNameBuf[QN_SERVICE_TUN_NAME_LEN];
} QN_SERVICE_ARGS;

// Device information of the command client (-S, -T, -R), laid out like the daemon's record of
// the last start.
typedef struct _QN_MOBILE_DEV_INFO {
    char Sn[QN_DEV_INFO_SN_LEN];
    char Token[QN_DEV_INFO_TOKEN_LEN];
    char Domains[QN_DEV_INFO_DOMAINS_LEN];
} QN_MOBILE_DEV_INFO;

static_assert(sizeof(QN_MOBILE_DEV_INFO) == 1408, "device information layout");

// Fills the defaults: "tun99", bypass mark 999, work path ".", everything else zero.
void QN_ServiceArgsInit(QN_SERVICE_ARGS *Args, char *ProcName);

#endif
