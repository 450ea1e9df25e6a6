// Version of the base library.
#ifndef QN_TESSEL_VERSION_H
#define QN_TESSEL_VERSION_H

#define QN_TESSEL_VERSION "6.1.0.1436"

typedef int (*QN_VersionDumpFn)(const char *Format, ...);

// Calls DumpStr once with "QN Tessel version: %s, git: %s, build: %s %s\n".
void QN_TesselVersionDump(QN_VersionDumpFn DumpStr);
// "release".
const char *QN_TesselGetVersionTypeString(void);

#endif
