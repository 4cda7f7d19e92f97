// Our stores as the benchmarks see them.
#include "PeerStores.h"

namespace ORX::bench {

std::vector<StoreKind> ourStoreKinds() {
  return {};
}

}  // namespace ORX::bench
