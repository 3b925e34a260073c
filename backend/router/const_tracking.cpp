#include "backend/router/const_tracking.h"

#include <unistd.h>

#include <cstdint>

#include "backend/objects/pexil_graph.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

bool isFileNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

OrmandNNGraph* engineGraphOf(uint32_t coreHandle) {
  return reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(coreHandle));
}

}  // namespace

// The graph's name comes from the host: every character but letters, digits,
// '_', '.' and '-' is written as '_', so the name stays one file of the
// current directory (no slash, no control byte).
std::string constTrackingFileName(std::string_view graphName, uint64_t graphId, uint64_t pid) {
  std::string name = ".";
  for (char c : graphName) name.push_back(isFileNameChar(c) ? c : '_');
  name += std::to_string(graphId);
  name += "_pid_";
  name += std::to_string(pid);
  name += "binary_section_generator.tmp";
  return name;
}

void enableConstTracking(RouterOrmand& router, object::PexilGraph& graph, uint64_t environmentHandle) {
  if (router.setGraphOption(engineGraphOf(graph.coreHandle()), "disable_const_reduce", "1", environmentHandle) != 0)
    OrmandLog::log(2, " <W> Won't be able to get correct node-ids for const tracking!! Proceeding\n");
  const std::string file = constTrackingFileName(graph.name(), graph.pexilId(), uint64_t(getpid()));
  const BinarySectionGeneratorResult r =
      router.createBinarySectionGenerator(graph.name(), graph.coreHandle(), file, environmentHandle);
  if (r.status != 0) return;
  graph.replaceSavingPrevious(r.coreHandle);
  graph.constTrackingFile = file;
  graph.constTrackingGenerator = r.generator;
  graph.constTrackingActive = true;
  graph.settings().set(15, router.alwaysTrueCapability(), OVERRIDE);
  graph.settings().set(51, false, OVERRIDE);
}

}  // namespace zelto::pexil
