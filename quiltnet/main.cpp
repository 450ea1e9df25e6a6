// quiltnet: one executable for the service daemon, the datapath process and the agent process.
#include "service/service_main.h"

int main(int argc, char **argv)
{
    return QN_ServiceMain(argc, argv);
}
