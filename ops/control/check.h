#pragma once
// The check ops' body: a tensor under test (found) against a reference
// (expected). 0 when they match; -1 for a difference of type, rank or dims,
// an unsupported rank, or a value difference at rank 1 to 3; 3 for a value
// difference at rank 4 or 5 (its line only above log level 10).
#include "engine/graph/ops/op.h"

template <class T>
GraphStatus check_impl(T const& found, T const& expected);
