// The vocabulary cache: the built-in vocabulary and one per plug-in, read once per process
// from <plug-ins>/<D>/<D>.voc ($ORX_PLUGINS_DIR overrides the plug-ins folder).
#include <cstdio>
#include <memory>

#include <ORXLibLocal/ORXLibLocal.h>

int main(int argc, char** argv) {
  std::shared_ptr<ORX::ORXVocCacheLocal> cache = ORX::vocCacheLocal();  // made by the first call
  std::shared_ptr<ORX::ORXVocMap> map =
      argc > 1 ? cache->getVocabulary(argv[1]) : cache->getVocabulary();
  if (!map) {
    std::fprintf(stderr, "no vocabulary named '%s' is loaded\n", argv[1]);
    return 1;
  }
  for (const ORX::ORXVocID& id : map->ids()) {
    std::printf("%s %s\n", id.name().c_str(), id.version().c_str());
  }
  return 0;
}
