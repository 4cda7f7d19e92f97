// orxlocal voc: the vocabularies the process's vocabulary cache loads.
//
//   orxlocal voc list [--name NAME] [--json]
//       prints one line per vocabulary, "NAME VERSION": the built-in vocabulary first, then the
//       plug-ins' in name order. With --name, only that vocabulary; exit code 1 when no
//       vocabulary of that name was loaded.
//   orxlocal voc check FILE [--json]
//       reads FILE as the cache would: prints "ok: version V, N entries" and exits 0, or
//       exits 1 with "skipped: <reason>" on stderr (after the JSON document, with --json).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXEnv.h"
#include "ORXLibLocal/ORXVocCacheLocal.h"
#include "Output.h"

namespace ORX::tool {
namespace {

struct VocOptions {
  std::string name;
  std::string file;
  bool json = false;
};

int listVocabularies(const CLI::App* command, const VocOptions& options, bool byName) {
  std::shared_ptr<ORXVocCacheLocal> cache = vocCacheLocal();
  std::shared_ptr<ORXVocMap> map =
      byName ? cache->getVocabulary(options.name) : cache->getVocabulary();
  if (!map) return fail(command, "no vocabulary named '%s' is loaded", options.name.c_str());
  // A refused agent folder leaves only the built-in vocabulary. The library's record of why is
  // not shown by default, so the operator is told here (the list itself still stands).
  if (ORXInstanceFolders().plugins().str().empty())
    std::fprintf(stderr, "%s: no plug-ins folder: %s\n", commandPath(command).c_str(),
                 escapeControlChars(getErrorMessage()).c_str());
  const std::string builtin = ORXEnv::type.c_str();
  std::vector<ORXVocID> ids = map->ids();
  std::stable_sort(ids.begin(), ids.end(), [&builtin](const ORXVocID& a, const ORXVocID& b) {
    bool aBuiltin = a.name() == builtin;
    bool bBuiltin = b.name() == builtin;
    if (aBuiltin != bBuiltin) return aBuiltin;
    return a.name() < b.name();
  });
  if (options.json) {
    JsonWriter json;
    json.beginObject().key("vocabularies").beginArray();
    for (const ORXVocID& id : ids) {
      json.beginObject().key("name").value(id.name()).key("version").value(id.version());
      json.key("builtin").value(id.name() == builtin).endObject();
    }
    json.endArray().endObject().print();
    return kExitOk;
  }
  // Names are folder names and versions file content: escaped, each stays on its line.
  for (const ORXVocID& id : ids)
    printOut("%s %s\n", escapeControlChars(id.name()).c_str(),
             escapeControlChars(id.version()).c_str());
  return kExitOk;
}

int checkFile(const CLI::App* command, const VocOptions& options) {
  std::string reason;
  boost::intrusive_ptr<ORXVocPrototype> voc =
      ORXVocCacheLocal::readVocabularyFile(options.file, reason);
  if (options.json) {
    JsonWriter json;
    json.beginObject().key("file").value(options.file).key("ok").value(voc != nullptr);
    if (voc) {
      json.key("version").value(voc->readVersion());
      json.key("entries").value(static_cast<uint64_t>(voc->size()));
    } else {
      json.key("reason").value(reason);
    }
    json.endObject().print();
  }
  if (!voc) return fail(command, "skipped: %s", reason.c_str());
  if (options.json) return kExitOk;
  printOut("ok: version %s, %zu entries\n", escapeControlChars(voc->readVersion()).c_str(),
           voc->size());
  return kExitOk;
}

}  // namespace
}  // namespace ORX::tool

ORX_TOOL_COMMANDS(voc) {
  using namespace ORX::tool;
  auto options = std::make_shared<VocOptions>();
  CLI::App* voc =
      app.add_subcommand("voc", "Message vocabularies of the built-in and the plug-ins");
  voc->require_subcommand(1);
  describe(voc, "orxlocal voc list");

  CLI::App* list = voc->add_subcommand("list", "List the loaded vocabularies as NAME VERSION");
  CLI::Option* nameOption = list->add_option("--name", options->name, "Show only this vocabulary");
  addJsonFlag(list, options->json);
  list->callback([list, nameOption, options] {
    setExitCode(listVocabularies(list, *options, nameOption->count() > 0));
  });
  describe(list, "orxlocal voc list --name vmtools --json");

  CLI::App* check =
      voc->add_subcommand("check", "Tell whether the vocabulary cache would load FILE, or why not");
  check->add_option("FILE", options->file, "A .voc file")
      ->required()
      ->check(nonEmptyPath())
      ->type_name(kPathType);
  addJsonFlag(check, options->json);
  check->callback([check, options] { setExitCode(checkFile(check, *options)); });
  describe(check, "orxlocal voc check /opt/tekagent/plugins/vmtools/vmtools.voc");
}
