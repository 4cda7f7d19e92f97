// orxlocal voc: the vocabularies the process's vocabulary cache loads.
//
//   orxlocal voc list [--name NAME]
//
// prints one line per vocabulary, "NAME VERSION": the built-in vocabulary first, then the
// plug-ins' in name order. With --name, only that vocabulary; exit code 1 when no vocabulary of
// that name was loaded.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ORXCore/ORXEnv.h"
#include "ORXLibLocal/ORXVocCacheLocal.h"

namespace ORX::tool {
namespace {

int listVocabularies(const std::string* name) {
  std::shared_ptr<ORXVocCacheLocal> cache = vocCacheLocal();
  std::shared_ptr<ORXVocMap> map = name ? cache->getVocabulary(*name) : cache->getVocabulary();
  if (!map) {
    std::fprintf(stderr, "orxlocal: no vocabulary named '%s' is loaded\n", name->c_str());
    return 1;
  }
  const std::string builtin = ORXEnv::type.c_str();
  std::vector<ORXVocID> ids = map->ids();
  std::stable_sort(ids.begin(), ids.end(), [&builtin](const ORXVocID& a, const ORXVocID& b) {
    bool aBuiltin = a.name() == builtin;
    bool bBuiltin = b.name() == builtin;
    if (aBuiltin != bBuiltin) return aBuiltin;
    return a.name() < b.name();
  });
  for (const ORXVocID& id : ids) std::printf("%s %s\n", id.name().c_str(), id.version().c_str());
  return 0;
}

}  // namespace
}  // namespace ORX::tool

ORX_TOOL_COMMANDS(voc) {
  CLI::App* voc =
      app.add_subcommand("voc", "Message vocabularies of the built-in and the plug-ins");
  voc->require_subcommand(1);
  CLI::App* list = voc->add_subcommand("list", "List the loaded vocabularies as NAME VERSION");
  static std::string name;
  CLI::Option* nameOption = list->add_option("--name", name, "Show only this vocabulary");
  list->callback([nameOption] {
    ORX::tool::setExitCode(ORX::tool::listVocabularies(nameOption->count() > 0 ? &name : nullptr));
  });
}
