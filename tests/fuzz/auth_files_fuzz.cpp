// The first byte picks the reader: auth.conf, product.conf, or the authentication server's JSON
// answer; the rest is its input. Every text field must stay terminated, and an accepted answer
// must name at most 16 comm servers free of control characters.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "service/device_auth.h"
#include "service/device_auth_internal.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

template <size_t N>
void CheckText(const char (&field)[N])
{
    if (memchr(field, '\0', N) == nullptr)
        abort();
}

char s_LogDir[] = "/tmp/qn_fuzz_auth.XXXXXX";

void RemoveLogDir()
{
    QN_FileLogRelease();
    std::string dir = s_LogDir;
    for (const char *name : {"/service.log", "/service.log.0", "/service.log.1"})
        unlink((dir + name).c_str());
    rmdir(s_LogDir);
}

// The readers log into the process log: a small private file instead of standard output,
// removed when the run ends.
void OpenLog()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (mkdtemp(s_LogDir) != nullptr) {
        std::string path = std::string(s_LogDir) + "/service.log";
        QN_FileLogInit(path.c_str(), static_cast<uint32_t>(path.size()), 1024 * 1024, 2);
        atexit(RemoveLogDir);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OpenLog();
    if (size < 2)
        return 0;
    uint8_t which = data[0] % 3;
    std::vector<char> buf(data + 1, data + size);
    if (which == 2) {
        buf.push_back('\0');
        auto result = std::make_unique<QN_AUTH_RESULT>();
        memset(result.get(), 0, sizeof(*result));
        if (_QN_AuthResponseConvert(buf.data(), result.get()) == 0) {
            if (result->CommuServerCnt > QN_AUTH_CSVR_MAX)
                abort();
            for (uint32_t i = 0; i < result->CommuServerCnt; i++) {
                CheckText(result->CommuServerAddr[i]);
                for (const char *p = result->CommuServerAddr[i]; *p != '\0'; p++) {
                    if (static_cast<unsigned char>(*p) < 0x20)
                        abort();
                }
            }
        }
        return 0;
    }
    FILE *fp = fmemopen(buf.data(), buf.size(), "r");
    if (fp == nullptr)
        return 0;
    QN_AUTH_SERVER server;
    QN_AUTH_INFO info;
    memset(&server, 0, sizeof(server));
    memset(&info, 0, sizeof(info));
    if (which == 0)
        _QN_ReadAuthConf(fp, "auth.conf", &server, &info);
    else
        _QN_ReadProductConf(fp, &info);
    fclose(fp);
    CheckText(server.AuthUrl);
    CheckText(server.BakAuthUrl);
    CheckText(server.CaFile);
    CheckText(info.OrchVersion);
    CheckText(info.Sn);
    CheckText(info.Model);
    CheckText(info.SecretKey);
    CheckText(info.Token);
    CheckText(info.DevMode);
    CheckText(info.NicType);
    CheckText(info.Sip);
    CheckText(info.IsNeedSipMonitor);
    return 0;
}
