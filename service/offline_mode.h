// The offline-mode setting: puts the running datapath into a usable state without an agent and
// without a controller, by pushing the engine parameters of the engine configuration file and
// the mobile WAN defaults over IMC. A one-shot routine.
#ifndef QN_OFFLINE_MODE_H
#define QN_OFFLINE_MODE_H

#include "cpe-agent/src/base/linux_file_log.h"

// 0 or the negative code of the first failing step. Without file-log settings only the
// agent's file-path table is set up.
int QN_DpOfflineModeSetting(const char *WorkPath, const char *ProductConfPath, const QN_LINUX_FILE_LOG *FileLog);
// The companion clear: nothing to undo.
void QN_DpOffLineModesettingClear(void);

#endif
