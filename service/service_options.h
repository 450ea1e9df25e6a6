// The command line of quiltnet.
#ifndef QN_SERVICE_OPTIONS_H
#define QN_SERVICE_OPTIONS_H

#include <string>
#include <vector>

#include "service/service_args.h"

typedef struct _QN_SERVICE_OPTIONS {
    QN_SERVICE_ARGS Args;
    QN_MOBILE_DEV_INFO DevInfo;
    BOOL ClientMode;    // -D
    BOOL Cleanup;       // -c
    BOOL WorkPathGiven; // -p
    char FirstLetter;   // the first of -D -b -i -m -o -q -t given, for the client's failure line
    BOOL HasOwner;      // -o
    std::string Owner;
    std::vector<std::string> Words; // the arguments after the options
} QN_SERVICE_OPTIONS;

// Reads the options into Opts (filled with the defaults first). Returns -1 to go on, or the
// exit status when the program ends here (-v, usage, an unresolvable directory, a bad value);
// what the user must see has then been printed.
int _QN_ParseServiceOptions(int Argc, char **Argv, QN_SERVICE_OPTIONS *Opts);

// A TUN interface name the kernel accepts: 1 to 15 characters, no '/', ':' or white space.
bool QN_ServiceTunNameValid(const char *Name);

#endif
