// The version file of the work directory, the caption and the usage text.
#ifndef QN_VERSION_TEXT_H
#define QN_VERSION_TEXT_H

#include <stdint.h>
#include <stdio.h>

// The first line of "<Dir>/version" that is neither empty nor a comment, without its newline,
// into Out: 0 (Out empty when there is no such line, or when the line does not fit: then a
// message goes to standard error); -75 when the path needs 1024 characters or more; the
// negative errno value when the file cannot be opened.
int _QN_GetVersion(const char *Dir, char *Out, uint32_t OutSize);
// "Durir orovov ORA (Build: 2.0.0; <build date>-<build time>)\n"
void _PrintCaption(FILE *Stream);
// The caption and the usage text on standard error, named after the last part of ProgPath.
void _PrintUsage(const char *ProgPath);

#endif
