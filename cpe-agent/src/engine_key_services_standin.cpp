#include "cpe-agent/src/engine_key_services.h"

#include <errno.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <atomic>

namespace {

std::atomic<uint32_t> s_Loads{0};
std::atomic<uint32_t> s_Pushes{0};

} // namespace

int QN_LoadEngineConf(const char *Path)
{
    struct stat st;
    if (Path == nullptr || stat(Path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return -ENOENT;
    json_object *root = json_object_from_file(Path);
    bool ok = root != nullptr && json_object_is_type(root, json_type_object);
    json_object_put(root);
    if (!ok)
        return -EINVAL;
    s_Loads++;
    return 0;
}

int QN_SetEngineParam(void)
{
    s_Pushes++;
    return 0;
}

uint32_t QN_EngineStandinLoadCount(void)
{
    return s_Loads.load();
}

uint32_t QN_EngineStandinPushCount(void)
{
    return s_Pushes.load();
}

void QN_EngineStandinReset(void)
{
    s_Loads = 0;
    s_Pushes = 0;
}

int QNCtrl_KMKeyInfoInit(void)
{
    return 0;
}

void QNCtrl_KMKeyInfoRelease(void) {}
