#include "tessel/common/qn_tessel_version.h"

#include "tessel/common/qn_build_revision.h"

void QN_TesselVersionDump(QN_VersionDumpFn DumpStr)
{
    if (DumpStr == nullptr)
        return;
    DumpStr("QN Tessel version: %s, git: %s, build: %s %s\n", QN_TESSEL_VERSION, QN_BuildRevision(), __DATE__,
            __TIME__);
}

const char *QN_TesselGetVersionTypeString(void)
{
    return "release";
}
