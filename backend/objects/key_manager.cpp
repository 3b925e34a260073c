#include "backend/objects/key_manager.h"

namespace zelto {

template class RecyclingKeyManager<unsigned long long, void>;
template class BoundedRecyclingKeyManager<unsigned long long, void>;
template class BoundedRecyclingKeyManager<unsigned int, void>;
template class StaticRecyclingKeyManager<unsigned long long, void>;

}  // namespace zelto
