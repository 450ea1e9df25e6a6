// The rate limiter's start and its IMC module 10 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

QN_MODULE_STANDIN_LOWMEM(QN_RateLimitInit, QN_RateLimitExit)

QN_MODULE_STANDIN(QN_RateLimitImcConfInit, QN_RateLimitImcConfExit)
