// The full-configuration coordinator: brackets a resend of the whole configuration, so that
// objects not sent again are deleted at its end. Driven by IMC module 2 ops 1-3.
#ifndef QN_DATAPATH_FULL_CONFIG_H
#define QN_DATAPATH_FULL_CONFIG_H

#define QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG (-11400)

int QN_DpFullConfigInit(void);
void QN_DpFullConfigExit(void);
bool QN_DpFullConfigIsRuning(void);
int QN_DpFullConfigStart(void);
// 0, or -11400 when no transaction runs.
int QN_DpFullConfigEnd(void);
void QN_DpFullConfigCheckAndHandleTimeout(void);

#endif
