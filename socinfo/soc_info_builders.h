#pragma once
// The built-in SoC information records, added by six builders in order, and
// the environment override that runs after them. Each builder inserts with a
// keep-existing insert: a model already in the table keeps its first record.
#include "socinfo/soc_info_registry.h"

namespace zelto {

void buildSocInfoGroup1(SocInfoMap& table);
void buildSocInfoGroup2(SocInfoMap& table);
void buildSocInfoGroup3(SocInfoMap& table);
void buildSocInfoGroup4(SocInfoMap& table);
void buildSocInfoGroup5(SocInfoMap& table);
void buildSocInfoGroup6(SocInfoMap& table);

// With ZELTO_FORCE_DUSKORBIT_SOCID set to "1" when the table is first built,
// model 87 gains a second DSP description: model 122's, naming model 108.
void applySocInfoOverride(SocInfoMap& table);

}  // namespace zelto
