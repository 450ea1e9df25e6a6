// Representative controller messages built in a message arena the way the agent builds them,
// for the codec tests. The login carries the same values as golden_frames.py's login frame.
#ifndef QN_TEST_SAMPLE_MESSAGES_H
#define QN_TEST_SAMPLE_MESSAGES_H

#include <string>

#include "cpe-agent/src/base/msg_arena.h"

// An IpType holding the prefix ip/mask (IPv4 in host order), or none when the arena is full.
IpType *QnNewIpCidr(QN_MSG *msg, uint32_t ip, uint32_t mask);

// Envelope with a Login_C2O (transaction 7, login reason 4).
PayloadType *QnSampleLogin(QN_MSG *msg);

// Envelope with a Configure_O2C of four tasks: a LAN, a policy, a tunnel connection with its
// crypto settings, and the NAT gateway switches.
PayloadType *QnSampleConfigure(QN_MSG *msg);

// Envelope with the last fragment (number 3) of a statistics report.
PayloadType *QnSampleStatsFragment(QN_MSG *msg);

// Envelope with a connection report of an IPv6 tunnel connection (event 0, connection up).
PayloadType *QnSampleConnReport(QN_MSG *msg);

// Envelope with the answer to a communication-key notice.
PayloadType *QnSampleCommKeyReply(QN_MSG *msg);

// Envelope with a route table update of one peer site.
PayloadType *QnSampleRoute(QN_MSG *msg);

#endif
