#pragma once
// What op listings and op traces share.

class Op;

namespace trisk {

// Whether op appears in op listings and traces: dummy ops and constants do not.
bool op_is_listed(Op const* op);

}  // namespace trisk
