// The IP filter's Linux back end in its least form until it is built: no platform function is
// installed, so loads, link peers and listings answer -38.
#include "qnconn/netio/netio_tables.h"

int QN_PlatformIpFilterInit(void)
{
    return 0;
}

int QN_PlatformIpFilterRelease(void)
{
    return 0;
}
