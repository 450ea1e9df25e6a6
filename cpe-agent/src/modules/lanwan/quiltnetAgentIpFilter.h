// The IP filter the GUI writes into filterConfig.conf before each start: the inclusive list
// (destinations steered) and the exclusive list (destinations left alone), read once at the
// agent's start and handed to the datapath, which loads them into the host's filter sets.
#ifndef QN_AGENT_IP_FILTER_H
#define QN_AGENT_IP_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// At most this many texts are read from each list.
#define QN_IP_FILTER_LIST_MAX 100000U
// Text sizes with the terminator: an IPv4 text is shorter than 19, an IPv6 text than 50.
#define QN_IP_FILTER_V4_STR_LEN 19
#define QN_IP_FILTER_V6_STR_LEN 50
// Four lists of 100000 texts fit well within this cap.
#define QN_IP_FILTER_FILE_MAX (16U * 1024U * 1024U)

// The two IMC payloads (IpCnt, then 20-byte address entries, IPv4 first). A read fills both,
// an empty list as IpCnt 0 alone; a payload left empty (no bytes at all) is not sent.
struct QnIpFilterRecords {
    std::vector<uint8_t> Inclusive;
    std::vector<uint8_t> Exclusive;
};

// Converts the file's JSON text into the two payloads without sending anything: 0, or -22 with
// *Why naming the reason (not a JSON object, a bad "ipSetMode", the entry that failed and why).
int QN_AgentIpFilterFromText(const char *Text, size_t Len, QnIpFilterRecords *Out, std::string *Why);
// Reads the file at Path and converts it as above: 0, or a negative errno value with *Why (the
// file missing or refused included).
int QN_AgentIpFilterRead(const char *Path, QnIpFilterRecords *Out, std::string *Why);
// Sends the payloads: the inclusive filter (IMC 5 op 23) first, then the exclusive one (op 24);
// a failure of the first sends nothing more. 0 or the datapath's code, *Why set on failure.
int QN_AgentIpFilterSend(const QnIpFilterRecords *Filter, std::string *Why);
// Reads filterConfig.conf from the work folder and sends it; *Why (may be null) gets the reason
// of a failure. 0 or a negative errno value.
int QN_AgentIpFilterConfigWhy(std::string *Why);
int QN_AgentIpFilterConfig(void);

#endif
