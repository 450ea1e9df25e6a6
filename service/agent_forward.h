// Passing "adagent" commands of the control sockets on to the running agent.
#ifndef QN_AGENT_FORWARD_H
#define QN_AGENT_FORWARD_H

#include <string>

// Splits Text at blanks into at most four words and delivers the words after the first to the
// running agent's command-line socket. 0, -ESRCH when no agent runs (logged; no agent is ever
// started here), or -EACCES with ReadOnly (a requester other than root) for words that would
// change the agent. The agent's answer is appended to Answer when one is given, else printed on
// standard output.
int QN_ParseCmdSendToAgent(const char *Text, std::string *Answer = nullptr, bool ReadOnly = false);
// Forwards "adagent intfNotify": the forwarding result (0 when no agent runs: it reads the
// interfaces itself when it comes up), or -75.
int QN_SendIntfNotifyToAgent(void);

#endif
