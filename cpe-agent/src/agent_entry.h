// The agent's main entry and its single-instance test, as the service side calls them: the
// agent launcher runs the agent with the words "rezazor" and "start"; the command forwarder
// delivers "adagent" words to a running agent.
#ifndef QN_AGENT_ENTRY_H
#define QN_AGENT_ENTRY_H

// With an agent running and 2 to 4 words: delivers the words after the first to the agent's
// command line (0, or -1 when the running check fails). With no agent running and the two words
// <marker> "start": records the pid and runs the agent until it ends. 0 or a negative code.
int QN_AgentModulueInit(int Argc, char **Argv);
// 1 when the agent's pid file is locked by a running agent, else 0.
int QN_IsAgentRunning(void);

#endif
