#include "service/auth_conf_path.h"

#include <errno.h>
#include <string.h>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

namespace {

enum {
    AUTH_CONF = 0,
    BASE_CONF = 1,
    PRODUCT_CONF = 2,
    WORK_PATH = 3,
    PRODUCT_CONF_DIR = 4,
    PATH_MAX_ENTRY = 5,
};

char s_AuthConfPath[PATH_MAX_ENTRY][QN_AUTH_CONF_PATH_LEN];

bool Fits(uint32_t Written)
{
    return Written < QN_AUTH_CONF_PATH_LEN;
}

} // namespace

int QN_SetLinuxAuthConfPath(const char *Dir)
{
    if (Dir == nullptr || Dir[0] == '\0') {
        QN_FileLog("<Error>Input work path is invalid\n");
        return -EINVAL;
    }
    if (!Fits(QN_SNPrintf(s_AuthConfPath[AUTH_CONF], QN_AUTH_CONF_PATH_LEN, "%s/auth.conf", Dir))) {
        QN_FileLog("<Error>AuthConf is overflow\n");
        return -EOVERFLOW;
    }
    if (!Fits(QN_SNPrintf(s_AuthConfPath[BASE_CONF], QN_AUTH_CONF_PATH_LEN, "%s/zovorivu.conf", Dir))) {
        QN_FileLog("<Error>BaseConf is overflow\n");
        return -EOVERFLOW;
    }
    if (s_AuthConfPath[PRODUCT_CONF_DIR][0] == '\0' &&
        !Fits(QN_SafeStrCopy(s_AuthConfPath[PRODUCT_CONF_DIR], QN_AUTH_CONF_PATH_LEN, Dir))) {
        QN_FileLog("<Error>WorkPath is overflow\n");
        return -EOVERFLOW;
    }
    if (s_AuthConfPath[PRODUCT_CONF][0] == '\0' &&
        !Fits(QN_SNPrintf(s_AuthConfPath[PRODUCT_CONF], QN_AUTH_CONF_PATH_LEN, "%s/product.conf", Dir))) {
        QN_FileLog("<Error>ProductConf is overflow\n");
        return -EOVERFLOW;
    }
    if (!Fits(QN_SafeStrCopy(s_AuthConfPath[WORK_PATH], QN_AUTH_CONF_PATH_LEN, Dir))) {
        QN_FileLog("<Error>WorkPath is overflow\n");
        return -EOVERFLOW;
    }
    return 0;
}

int QN_SetLinuxProductConfPath(const char *Dir)
{
    if (Dir == nullptr || Dir[0] == '\0') {
        QN_FileLog("<Error>Input product path is invalid\n");
        return -EINVAL;
    }
    memset(s_AuthConfPath[PRODUCT_CONF], 0, QN_AUTH_CONF_PATH_LEN);
    if (!Fits(QN_SNPrintf(s_AuthConfPath[PRODUCT_CONF], QN_AUTH_CONF_PATH_LEN, "%s/product.conf", Dir))) {
        QN_FileLog("<Error>ProductConf is overflow\n");
        return -EOVERFLOW;
    }
    memset(s_AuthConfPath[PRODUCT_CONF_DIR], 0, QN_AUTH_CONF_PATH_LEN);
    if (!Fits(QN_SafeStrCopy(s_AuthConfPath[PRODUCT_CONF_DIR], QN_AUTH_CONF_PATH_LEN, Dir))) {
        QN_FileLog("<Error>WorkPath is overflow\n");
        return -EOVERFLOW;
    }
    return 0;
}

const char *QN_GetLinuxWorkPath(void)
{
    return s_AuthConfPath[WORK_PATH];
}

const char *QN_GetLinuxProductConfPath(void)
{
    return s_AuthConfPath[PRODUCT_CONF_DIR];
}

const char *_QN_GetLinuxAuthConf(void)
{
    return s_AuthConfPath[AUTH_CONF];
}

const char *_QN_GetLinuxBaseConf(void)
{
    return s_AuthConfPath[BASE_CONF];
}

const char *_QN_GetLinuxProductConf(void)
{
    return s_AuthConfPath[PRODUCT_CONF];
}
