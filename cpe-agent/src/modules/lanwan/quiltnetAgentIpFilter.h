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
// The JSON the reader parses, once whitespace and the entries past the lists' limit are left out
// (QnIpFilterCompactor): four full lists of the longest texts take some 15 MB.
#define QN_IP_FILTER_FILE_MAX (32U * 1024U * 1024U)
// The file itself may be written in any layout (pretty-printed, indented by tabs, longer lists
// than the limit): it is read up to this size, and only what its reading needs is kept.
#define QN_IP_FILTER_RAW_MAX (256U * 1024U * 1024U)

// The file's JSON without what cannot change its reading, fed in pieces: whitespace between
// tokens (a blank stays where two tokens would join), and the entries of a list at the top of
// the object beyond the first QN_IP_FILTER_LIST_MAX + 1, of which the reader takes
// QN_IP_FILTER_LIST_MAX and says the list was longer. Strings (either quote) and comments pass
// whole: json-c ends its reading at a NUL inside a comment, so a comment is not whitespace to it.
class QnIpFilterCompactor {
public:
    // False, and nothing more kept, once the kept text would pass QN_IP_FILTER_FILE_MAX.
    bool Feed(const char *Data, size_t Len);
    // The text kept so far; a slash still waiting for its next character is added by Finish().
    const std::string &Finish();
    // Entries past the limit were left out.
    bool Cut() const { return cut_; }

private:
    enum Mode : uint8_t { kNormal, kString, kLineComment, kBlockComment };
    void Put(char C);
    void KeepBlank(char C);
    void Significant(char C);
    void Open(char C);
    void Close();
    std::string out_;
    // The '{' and '[' open around the position: how many, and the two outermost (all a top-level
    // list needs), so that nesting without end takes no memory of its own.
    size_t depth_ = 0;
    char outer_[2] = {0, 0};
    Mode mode_ = kNormal;
    char quote_ = 0;
    bool escape_ = false, slash_ = false, star_ = false, blank_ = false, full_ = false, cut_ = false;
    // The list at the top of the object being read: the commas met at its own level, and whether
    // its entries are being left out (from the comma that would start one too many to its "]").
    size_t commas_ = 0;
    bool dropping_ = false;
    size_t dropDepth_ = 0;
};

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
