#pragma once
// The GPE layer writes to the backend log; each format carries its level mark.
#include "engine/os/ormand_log.h"

#define GPE_LOGE(fmt, ...) OrmandLog::log(1, " <E> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define GPE_LOGW(fmt, ...) OrmandLog::log(2, " <W> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define GPE_LOGV(fmt, ...) OrmandLog::log(4, " <V> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
