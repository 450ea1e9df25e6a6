// The program's table of configuration paths: auth.conf and zovorivu.conf in the work
// directory, product.conf in the product configuration directory, and the two directories.
// Filled from the -p and -P options; -P wins over -p in either order.
#ifndef QN_AUTH_CONF_PATH_H
#define QN_AUTH_CONF_PATH_H

#define QN_AUTH_CONF_PATH_LEN 1024

// 0; -22 for an empty or missing directory; -75 when a path needs 1024 characters or more.
int QN_SetLinuxAuthConfPath(const char *Dir);
int QN_SetLinuxProductConfPath(const char *Dir);

const char *QN_GetLinuxWorkPath(void);
const char *QN_GetLinuxProductConfPath(void);
const char *_QN_GetLinuxAuthConf(void);
const char *_QN_GetLinuxBaseConf(void);
const char *_QN_GetLinuxProductConf(void);

#endif
