#pragma once
// The float16 tile walk now lives in ops/common, for the one-input ops too.
#include "ops/common/fp16_tile_walk.h"
