// The program's entry: prints the version, removes the rules of an earlier run (-c), acts as
// the command client of the service daemon (-D), or becomes the service daemon.
#ifndef QN_SERVICE_MAIN_H
#define QN_SERVICE_MAIN_H

// The process exit status (the low 8 bits of the result).
int QN_ServiceMain(int Argc, char **Argv);

#endif
