// The firewall monitor: every 10 s (timer thread of the datapath process) it tells the GUI when
// the host's firewall front ends (ufw, firewalld) were switched on or off, keeps an accept rule
// for the TUN interface (-t) in firewalld's input chain while firewalld runs, and puts the iptables INPUT accept
// rule for the TUN interface (-t) back when it has been removed, telling the GUI "rule not found". Commands run
// from argument vectors; a front end that is not installed shows no change.
#ifndef QN_FIREWALL_MONITOR_H
#define QN_FIREWALL_MONITOR_H

#include <stdint.h>

#include <string>
#include <vector>

// A line parser: 0 to read the next line, nonzero to stop. Line is null when there is none.
typedef int (*QN_FW_LINE_PARSER)(const char *Line, int *ResultFlag);

// The periodic check: the status of the last command run, or 0. Data is not read.
int QN_FirewallMonitorFunc(void *Data);

// Runs the command and hands its output to the parser line by line until the parser stops it:
// 0, or the negative errno value when the command could not be started. A program that is not
// installed gives no lines.
int _QN_ExecCommandAndParse(const std::vector<std::string> &Argv, QN_FW_LINE_PARSER Parser, int *ResultFlag);
int _QN_ParseUFWOutput(const char *Line, int *ResultFlag);
int _QN_ParseFirewalldOutput(const char *Line, int *ResultFlag);
int _QN_ParseIptablesOutput(const char *Line, int *ResultFlag);
// Sends "firewall enabled" or "firewall disabled" to the GUI.
int _QN_NotifyClient(void);
// Adds the accept rule for the TUN interface (-t) to firewalld's nftables input chain unless it holds one.
int _QN_FirewalldRuleEnsure(void);
// The handle at the end of an nftables listing line ("... # handle 7"); 0 when it has none.
uint64_t _QN_NftRuleHandle(const std::string &Line);
// Removes the accept rule that _QN_FirewalldRuleEnsure added, when firewalld's chain still holds
// it: the stop leaves the host's firewall as it found it. 0 or the command's status.
int QN_FirewallMonitorUndo(void);
// Whether an nftables chain listing holds the accept rule for the TUN interface (-t) (a line matching
// "iifname ?<name>? accept", any character in place of each "?").
bool _QN_NftHasTunAccept(const std::string &Listing);

// Forgets what was seen (both front ends off, reader at the start): for a new run and the tests.
void QN_FirewallMonitorReset(void);
int QN_FirewallMonitorUfwEnabled(void);
int QN_FirewallMonitorFirewalldEnabled(void);

#endif
