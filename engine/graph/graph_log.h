#pragma once
// Log lines of the graph object: "<file>:<line>:<text>\n", with ":ERROR:" or
// "WARNING:" before the text of errors and warnings. Each source file defines
// kLogFile, the base name it logs under.
#include "engine/graph/ops/op_log.h"

#define GLOG_ERROR(fmt, ...) OPLOG_ERROR(fmt __VA_OPT__(, ) __VA_ARGS__)
#define GLOG_WARN(fmt, ...) OPLOG_WARN(fmt __VA_OPT__(, ) __VA_ARGS__)
#define GLOG_INFO(fmt, ...) ZLOG_INFO(kLogFile, ZP_OPLOG_AT fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define GLOG_VERBOSE(fmt, ...) ZLOG_VERBOSE(kLogFile, ZP_OPLOG_AT fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define GLOG_DEBUG(fmt, ...) ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
