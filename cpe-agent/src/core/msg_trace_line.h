// The text of one message trace line, made in one walk of the message: its one-line text (the
// text form with every newline a blank and every blank dropped) with the value of each secret
// field replaced by asterisks as it is written, then the values after the log-masking keywords
// hidden in one scan. The text is appended to a buffer the caller keeps, so a trace costs no
// allocation per field, nor per message once the buffer has grown to the messages' size.
#ifndef QN_MSG_TRACE_LINE_H
#define QN_MSG_TRACE_LINE_H

#include <stddef.h>

#include <string>

#include <protobuf-c/protobuf-c.h>

// Whether a field of this name holds a secret: its value never reaches a log.
bool QN_MsgTraceIsSecretField(const char *Name, size_t Len);

// Out becomes the masked one-line text of Message: the same text as the one-line text of
// QN_FormatProtobuf2MsgStr after QN_MaskSecretFields and QN_SafeStrFuzzy. False (Out empty)
// for a message without descriptor.
bool QN_FormatMaskedMsgLine(const ProtobufCMessage *Message, std::string *Out);

// The values after the log-masking keywords of Text (its first Len characters) hidden in
// place, as QN_SafeStrFuzzy hides them, in one scan: every keyword found in the text as it
// came is masked, also one inside another's value.
void QN_MaskKeywordValues(char *Text, size_t Len);

#endif
