// Drives the agent's own code from a test, one call per input line; each answer ends with a line
// holding a single ".". Lines:
//   entry WORD...   runs the agent entry with "adagent" WORD... as the service daemon's command
//                   forwarder does, in a child process (a word may end that process); answers
//                   "rc=<result>" or "exit=<status>"; the entry's own output passes through.
// Usage: qn_agent_driver -p <work directory>
// With --log FILE it drives the runtime-configuration client instead (agent_driver.cpp).
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "tessel/linux-uspace/qn_fork.h"

namespace {

int RunEntry(const std::vector<std::string> &Words)
{
    fflush(stdout);
    pid_t pid = QN_ForkProcess();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<std::string> words = Words;
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int rc = QN_AgentModulueInit(static_cast<int>(words.size()), argv.data());
        printf("rc=%d\n", rc);
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

// The runtime-configuration client's calls (agent_driver.cpp).
int QN_RtcDriverMain(int argc, char **argv);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--log") == 0)
            return QN_RtcDriverMain(argc, argv);
    const char *work = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "p:")) != -1) {
        if (opt == 'p')
            work = optarg;
    }
    if (work == nullptr || QN_LinuxAgentFilePathInit(work, work) != 0) {
        fprintf(stderr, "usage: qn_agent_driver -p <work directory>\n");
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "entry") {
            std::vector<std::string> words{"adagent"};
            std::string w;
            while (in >> w)
                words.push_back(w);
            int status = RunEntry(words);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                printf("exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        } else if (!verb.empty()) {
            printf("error: unknown call '%s'\n", verb.c_str());
        }
        printf(".\n");
        fflush(stdout);
    }
    return 0;
}
