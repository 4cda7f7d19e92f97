// orxlocal sid ...: inspect a SID cache file.
//
//   orxlocal sid check FILE
//   orxlocal sid --file PATH check
//
// check runs the full structure check on the file under its lock (the heap, the order of the
// index, every item's size and key, every m_refs and m_uses against the holders it can count).
// It prints "ok" and a summary line, or one line per problem and exits 1. Values lists of
// running processes hold array blocks this tool cannot count; they are accepted as long as
// their counts are consistent.
#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXCacheCheck.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXSIDCache.h"

namespace ORX::tool {
namespace {

struct SidOptions {
  std::string file;       // --file PATH, for every sid command
  std::string checkFile;  // the FILE argument of check
};

int runCheck(const std::string& path) {
  const tFileMappingOptions existing{7, kMapOpenExisting, 1, 1};
  // The lock first, through one view; then a view of the whole file as it is while locked,
  // since the file can grow only under the lock.
  ORXMemoryMappedFile lockView;
  if (lockView.map(path, 0, existing, nullptr) == nullptr) {
    std::fprintf(stderr, "orxlocal: %s\n", getErrorMessage());
    return 2;
  }
  if (lockView.lock(false) != 0) {
    std::fprintf(stderr, "orxlocal: %s\n", getErrorMessage());
    return 2;
  }
  ORXMemoryMappedFile view;
  void* base = view.remap(0, nullptr, lockView);
  if (base == nullptr) {
    std::fprintf(stderr, "orxlocal: %s\n", getErrorMessage());
    return 2;
  }
  ORXCacheCheckReport report = checkCacheFile<ORXSIDItem>(base, view.getSize(), {});
  view.unmap();
  lockView.unlock();
  if (!report.ok()) {
    for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
    return 1;
  }
  std::printf("ok\n%u keys, %u bytes used, %u bytes total\n", report.keys, report.used,
              report.total);
  if (report.olderArrays != 0)
    std::printf("%u older index blocks held by values lists\n", report.olderArrays);
  return 0;
}

}  // namespace

ORX_TOOL_COMMANDS(sid) {
  auto options = std::make_shared<SidOptions>();
  CLI::App* sid = app.add_subcommand("sid", "Inspect a SID cache file");
  sid->add_option("--file", options->file, "The SID cache file");
  sid->require_subcommand(1);

  CLI::App* check = sid->add_subcommand("check", "Check the structure of a SID cache file");
  check->add_option("FILE", options->checkFile, "The SID cache file (or --file PATH)");
  check->callback([options] {
    const std::string& path = options->checkFile.empty() ? options->file : options->checkFile;
    if (path.empty()) {
      std::fprintf(stderr, "orxlocal: sid check needs FILE or --file PATH\n");
      setExitCode(2);
      return;
    }
    setExitCode(runCheck(path));
  });
}

}  // namespace ORX::tool
