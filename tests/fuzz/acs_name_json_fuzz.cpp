// Reads arbitrary bytes as the JSON text of an access name, as a download or the store hands it
// over. A text the reader accepts must leave entry arrays that hold exactly the counted entries
// and a probe with at most one protocol and one target; what the writer then writes must read
// back as the same record.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameConfAndStrTrans.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentPbToConfAcsName.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        QN_FuzzQuietStdout();
        if (QN_AgentMemModuleRegister() != 0)
            abort();
        ready = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    QN_AGENT_ACSNAME_CONF conf;
    memset(&conf, 0, sizeof(conf));
    int rc = QN_AgentAcsNameJsonStrToConf(&conf, text.c_str());
    if (rc > 0)
        abort();
    if (rc != 0) {
        if (conf.IpEntries != nullptr || conf.DomainEntries != nullptr)
            abort();
        return 0;
    }
    if (memchr(conf.AcsName, '\0', sizeof(conf.AcsName)) == nullptr || conf.Probe.ProtocolNum > 1 ||
        conf.Probe.TargetNum > 1)
        abort();
    if ((conf.IpNum != 0 && conf.IpEntries == nullptr) || (conf.DomainNum != 0 && conf.DomainEntries == nullptr))
        abort();
    for (uint32_t i = 0; i < conf.DomainNum; i++) {
        if (memchr(conf.DomainEntries[i].Domain, '\0', sizeof(conf.DomainEntries[i].Domain)) == nullptr)
            abort();
    }
    // What the writer writes, the reader reads back as it was: the stored text of every unit
    // that was taken comes back after a restart.
    char *back = QN_AgentAcsNameConfToJsonStr(&conf);
    if (back != nullptr) {
        QN_AGENT_ACSNAME_CONF again;
        memset(&again, 0, sizeof(again));
        if (QN_AgentAcsNameJsonStrToConf(&again, back) != 0 || again.AcsId != conf.AcsId ||
            again.Version != conf.Version || strcmp(again.AcsName, conf.AcsName) != 0 ||
            again.PersistentFlag != conf.PersistentFlag || again.IpNum != conf.IpNum ||
            again.DomainNum != conf.DomainNum ||
            (conf.IpNum != 0 && memcmp(again.IpEntries, conf.IpEntries, conf.IpNum * sizeof(*conf.IpEntries)) != 0) ||
            (conf.DomainNum != 0 &&
             memcmp(again.DomainEntries, conf.DomainEntries, conf.DomainNum * sizeof(*conf.DomainEntries)) != 0))
            abort();
        QN_ReleaseAcsNameConf(&again);
    }
    QN_ReleaseAcsNameStr(back);
    QN_ReleaseAcsNameConf(&conf);
    return 0;
}
