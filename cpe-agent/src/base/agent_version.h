// The agent's version texts: the product version that the login carries, the optional ISO, third
// patch and driver patch versions from version files a platform registers, and the start banners.
#ifndef QN_AGENT_VERSION_H
#define QN_AGENT_VERSION_H

#include <stddef.h>

#include "tessel/common/qn_build_revision.h"
#include "tessel/common/qn_tessel_version.h"

// The agent's name and the version texts it reports; its source revision is the build's
// (QN_BuildRevision).
#define QN_AGENT_NAME "zovorivu"
#define QN_AGENT_VERSION_TEXT "6.1.0.1436"

#define QN_AGENT_VERSION_LEN 64

// Stores the pointers (the registrar passes texts that live for the whole process).
void QN_AgentSetVersionOps(const char *PlatformVersion, const char *VersionPath, const char *ISOVersionPath,
                           const char *ThirdPatchVersionPath, const char *DriverPatchVersionPath);
// The platform version stored by QN_AgentSetVersionOps, or nullptr.
const char *QN_AgentGetPlatformVersion(void);
// Fills the four version texts: 0, -22 without any source for the product version, -75 when the
// platform version does not fit, or the last version file's read error.
int QN_AgentLoadVersion(void);
const char *QN_AgentVersion(void);
const char *QN_IsoVersion(void);
const char *QN_ThirdPatchVersion(void);
const char *QN_DriverPatchVersion(void);
// The agent's banner, then the base library's and the runtime-configuration library's.
void QN_AgentVersionDump(QN_VersionDumpFn DumpStr);
// Reads the first line of a version file into Slot (cut at its last underscore, without a line
// end): 0 or a negative errno value (the slot then stays empty).
int _QN_SetVersionByFile(const char *Path, char *Slot, size_t SlotSize);

#endif
