// The JSON text of an access name: what the store keeps in the "content" column of table
// "accessunit" and what an access unit's URL serves. The writer emits one shape (entries with
// their set and application ids); the reader takes set lists, id lists or plain lists. Both
// texts come from outside the process (a download, a file on disk), so the reader checks every
// member before it uses it and never writes past the arrays it sized by counting.
#ifndef QN_AGENT_ACS_NAME_CONF_AND_STR_TRANS_H
#define QN_AGENT_ACS_NAME_CONF_AND_STR_TRANS_H

#include "librtc/rtc_sqlite.h"

// A new zero-terminated text from agent memory (free it with QN_ReleaseAcsNameStr), or nullptr.
// An empty AcsName is first set to "aces<AcsId>".
char *QN_AgentAcsNameConfToJsonStr(QN_AGENT_ACSNAME_CONF *AcsNameConf);
// Fills a record that holds no entry arrays: 0 or a negative errno value. Members the text lacks
// leave their fields as they were; on failure both arrays are freed and the record is not to be
// used.
int QN_AgentAcsNameJsonStrToConf(QN_AGENT_ACSNAME_CONF *AcsNameConf, const char *JsonStr);

#endif
