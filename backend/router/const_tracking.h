#pragma once
// Constant tracking of a live graph: constant reduction off, then a
// binary-section generator writing to a file unique per graph and process.
#include <cstdint>
#include <string>
#include <string_view>

class RouterOrmand;

namespace zelto::pexil {

namespace object {
class PexilGraph;
}

// ".<name><id>_pid_<pid>binary_section_generator.tmp"; every character of the
// name outside [A-Za-z0-9_.-] becomes '_', so the name cannot leave the directory.
std::string constTrackingFileName(std::string_view graphName, uint64_t graphId, uint64_t pid);

void enableConstTracking(RouterOrmand& router, object::PexilGraph& graph, uint64_t environmentHandle);

}  // namespace zelto::pexil
