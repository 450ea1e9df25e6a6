// Result codes of the datapath core and the tunnel connection layer (-11000 to -11400) and of
// the rule engine (-13000 on).
#ifndef QN_QNCONN_ERR_H
#define QN_QNCONN_ERR_H

#define QN_ERR_NO_QNCONN (-11200)
#define QN_ERR_QNCONN_CONVERT_TO_STR_FAILED (-11204)
#define QN_ERR_MATCH_RULE_NOT_EXIST (-13000)

#endif
