// Arbitrary bytes as engine.conf (loaded from a private folder into the parameter tables) and as
// one parameter's JSON text: a load never leaves a row or the capture filter outside its record,
// and a read record never claims more values than it holds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/quiltnetAgentEngineParam.h"
#include "cpe-agent/src/quiltnetEngineParamConfAndStrTrans.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = [] {
        QN_FuzzQuietStdout();
        char tmpl[] = "/tmp/qn_fuzz_engine_conf_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        return std::string(dir != nullptr ? dir : "/nonexistent") + "/engine.conf";
    }();
    if (size > 65536)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    QN_EngineParamReset();
    if (QN_WriteWithFilePath(path.c_str(), text.data(), text.size()) == 0) {
        const int rc = QN_LoadEngineConf(path.c_str());
        if (rc != 0 && rc != -2 && rc != -22)
            abort();
        for (size_t i = 0; i < QN_ENGINE_SINGLE_PARAM_NUM; i++) {
            const QN_ENGINE_SINGLE_PARAM *row = QN_EngineSingleParamRow(i);
            if (row->IsSet && strcmp(row->ParamName, "tcpFlags") == 0 && (row->Value & 0x2000) == 0)
                abort();
        }
        for (size_t i = 0; i < QN_ENGINE_MULTI_PARAM_NUM; i++) {
            const QN_ENGINE_MULTI_PARAM *row = QN_EngineMultiParamRow(i);
            if (row->Num < 1 || row->Num > 8)
                abort();
        }
        BOOL set = FALSE;
        const QN_CONF_ENGINE_PCAP_IP_FILTER *f = QN_EngineIpFilter(&set);
        if (f->Num > 8)
            abort();
        for (uint8_t i = 0; i < f->Num; i++) {
            if (f->FilterIpMask[i] > 32)
                abort();
        }
    }
    QN_ENGINE_PARAM_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (QN_AgentEngineJsonStrToConf(&conf, text.c_str()) == 0) {
        if (conf.Num > 8 || memchr(conf.ParamName, '\0', sizeof(conf.ParamName)) == nullptr)
            abort();
        char *back = QN_AgentEngineConfToJsonStr(&conf);
        QN_AgentEngineJsonStrFree(back);
    }
    return 0;
}
