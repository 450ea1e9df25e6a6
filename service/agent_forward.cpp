#include "service/agent_forward.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "service/auth_conf_path.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/text_escape.h"

namespace {

constexpr size_t kMaxWords = 4;

// Words separated by single blanks: blanks before a word are skipped, a blank after the last
// word yields one more (empty) word.
std::vector<std::string> SplitWords(const char *Text)
{
    std::vector<std::string> words;
    const char *p = Text;
    while (words.size() < kMaxWords) {
        while (*p == ' ')
            p++;
        const char *sp = strchr(p, ' ');
        if (sp == nullptr) {
            words.emplace_back(p);
            break;
        }
        words.emplace_back(p, static_cast<size_t>(sp - p));
        p = sp + 1;
    }
    return words;
}

void AppendAnswer(const char *Text, void *Arg)
{
    static_cast<std::string *>(Arg)->append(Text);
}

} // namespace

int QN_ParseCmdSendToAgent(const char *Text, std::string *Answer, bool ReadOnly)
{
    if (Text == nullptr)
        return -EINVAL;
    std::vector<std::string> words = SplitWords(Text);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    // The agent's command line is root's: it stops, crashes and reconfigures the agent.
    if (ReadOnly && !QN_AgentCmdWordsOnlyRead(argc, argv.data())) {
        QN_FileLog("<Warn>Refused %s: only root may change the agent\n", QN_TextEscapeStr(Text).c_str());
        return -EACCES;
    }
    // Only the paths: the agent's log file is written and rotated by the agent process alone,
    // and what this client logs goes into this process's own log.
    const int init = QN_LinuxAgentClientInit(QN_GetLinuxWorkPath(), QN_GetLinuxProductConfPath());
    if (init != 0) {
        QN_FileLog("<Error>Cannot reach the agent for %s: no path to it(%d)\n", QN_TextEscapeStr(Text).c_str(), init);
        return init;
    }

    if (Answer != nullptr)
        QN_CmdLineClientSetOutput(AppendAnswer, Answer);
    // Only ever a client of the running agent: the agent itself runs in its own process.
    int ret = QN_AgentCmdSend(argc, argv.data());
    QN_CmdLineClientSetOutput(nullptr, nullptr);
    if (ret == -ESRCH)
        QN_FileLog("<Warn>Failed to set %s, agent not running yet\n", QN_TextEscapeStr(Text).c_str());
    QN_LinuxAgentClientRelease();
    return ret;
}

int QN_SendIntfNotifyToAgent(void)
{
    char cmd[256];
    if (QN_SafeStrCopy(cmd, sizeof(cmd), "adagent intfNotify") >= sizeof(cmd)) {
        QN_FileLog("<Error>Send cmd is overflow\n");
        return -EOVERFLOW;
    }
    int ret = QN_ParseCmdSendToAgent(cmd);
    // Expected while the agent starts: it reads the interfaces itself when it comes up.
    if (ret == -ESRCH)
        return 0;
    if (ret < 0)
        QN_FileLog("<Error>Parse cmd %s send to agent failed(%d:%s)\n", cmd, -ret, strerror(-ret));
    else
        QN_FileLog("<Info>Cmd %s send to agent successful\n", cmd);
    return ret;
}
