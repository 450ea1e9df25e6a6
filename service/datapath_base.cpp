/*
 * Defines the one shared host-object record; its pointers start out null.
 */
#include "service/datapath_base.h"

QN_BASE sg_QNBase;
