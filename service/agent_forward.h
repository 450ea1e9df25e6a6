// Passing "adagent" commands of the control sockets on to the running agent.
#ifndef QN_AGENT_FORWARD_H
#define QN_AGENT_FORWARD_H

// Splits Text at blanks into at most four words and hands them to the agent entry, which
// delivers the words after the first to the agent's command-line socket. 0 (also when no agent
// runs: logged), -12, or the agent entry's result.
int QN_ParseCmdSendToAgent(const char *Text);
// Forwards "adagent intfNotify": the forwarding result, or -75.
int QN_SendIntfNotifyToAgent(void);

#endif
