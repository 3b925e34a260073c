#pragma once
// The caller's buffer record; defined with the exported interface headers.
#include "ormand_nn_types.h"
