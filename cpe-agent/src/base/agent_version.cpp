/*
 * Keeps four version texts in static slots, filled from the first line of registered files.
 * QN_AgentSetVersionOps must run before QN_AgentLoadVersion, which reads each registered path and
 * falls back to the platform version if the product slot stays empty. The getters then return
 * pointers into the slots, not copies, so loading again rewrites the text that callers hold.
 */
#include "cpe-agent/src/base/agent_version.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "librtc/rtc_mem.h"
#include "tessel/common/qn_safe_str.h"

namespace {

enum { kSlotAgent = 0, kSlotIso = 1, kSlotThirdPatch = 2, kSlotDriverPatch = 3, kSlots = 4 };

// Written by the start-up thread before the agent's threads read it.
struct AgentVersionOps {
    char Version[kSlots][QN_AGENT_VERSION_LEN];
    std::atomic<const char *> PlatformVersion{nullptr};
    std::atomic<const char *> Path[kSlots] = {};
} s_Ops;

} // namespace

void QN_AgentSetVersionOps(const char *PlatformVersion, const char *VersionPath, const char *ISOVersionPath,
                           const char *ThirdPatchVersionPath, const char *DriverPatchVersionPath)
{
    s_Ops.PlatformVersion.store(PlatformVersion);
    s_Ops.Path[kSlotAgent].store(VersionPath);
    s_Ops.Path[kSlotIso].store(ISOVersionPath);
    s_Ops.Path[kSlotThirdPatch].store(ThirdPatchVersionPath);
    s_Ops.Path[kSlotDriverPatch].store(DriverPatchVersionPath);
}

const char *QN_AgentGetPlatformVersion(void)
{
    return s_Ops.PlatformVersion.load();
}

int _QN_SetVersionByFile(const char *Path, char *Slot, size_t SlotSize)
{
    // Emptied first, so that a failed read cannot leave an older version in the slot.
    Slot[0] = '\0';
    FILE *fp = fopen(Path, "re");
    if (fp == nullptr)
        return -errno;
    char line[QN_AGENT_VERSION_LEN];
    char *got = fgets(line, static_cast<int>(SlotSize < sizeof(line) ? SlotSize : sizeof(line)), fp);
    int err = errno;
    fclose(fp);
    if (got == nullptr)
        return err != 0 ? -err : -ENODATA;
    // "6.1.0_77\n" becomes "6.1.0", the line end going with the tail; "1.2_3_4" becomes "1.2_3". A
    // line without an underscore loses its line end below.
    char *under = strrchr(line, '_');
    if (under != nullptr)
        *under = '\0';
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    QN_SafeStrCopy(Slot, static_cast<uint32_t>(SlotSize), line);
    return 0;
}

int QN_AgentLoadVersion(void)
{
    int ret = 0;
    for (int i = 0; i < kSlots; i++) {
        s_Ops.Version[i][0] = '\0';
        const char *path = s_Ops.Path[i].load();
        // A slot without a path stays empty and is no error. ret holds the result of the last path
        // read, so a later success replaces an earlier error.
        if (path != nullptr)
            ret = _QN_SetVersionByFile(path, s_Ops.Version[i], QN_AGENT_VERSION_LEN);
    }
    if (s_Ops.Version[kSlotAgent][0] != '\0')
        return 0;
    const char *pv = s_Ops.PlatformVersion.load();
    if (pv == nullptr)
        return -EINVAL;
    const char *text = strncmp(pv, "5.1.1", 5) == 0 ? QN_AGENT_VERSION_TEXT : pv;
    if (QN_SafeStrCopy(s_Ops.Version[kSlotAgent], QN_AGENT_VERSION_LEN, text) >= QN_AGENT_VERSION_LEN)
        return -EOVERFLOW;
    return ret;
}

const char *QN_AgentVersion(void)
{
    return s_Ops.Version[kSlotAgent];
}

const char *QN_IsoVersion(void)
{
    return s_Ops.Version[kSlotIso];
}

const char *QN_ThirdPatchVersion(void)
{
    return s_Ops.Version[kSlotThirdPatch];
}

const char *QN_DriverPatchVersion(void)
{
    return s_Ops.Version[kSlotDriverPatch];
}

void QN_AgentVersionDump(QN_VersionDumpFn DumpStr)
{
    if (DumpStr == nullptr)
        return;
    DumpStr("QN %s version: %s, git: %s, build: %s %s start...\n", QN_AGENT_NAME, QN_AGENT_VERSION_TEXT,
            QN_BuildRevision(), __DATE__, __TIME__);
    QN_TesselVersionDump(DumpStr);
    QN_RtcVersionDump(DumpStr);
}
