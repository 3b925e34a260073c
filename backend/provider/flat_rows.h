#pragma once
// The dispatcher's rows that answer from the provider's members: op-package
// deregistration, polling termination, build id, load status, preemption and
// L2TCM queries, graph environments.

namespace zelto::pexil {

// Installs the rows in the dispatcher (once, while the library loads).
void installFlatRows();

}  // namespace zelto::pexil
