// What the tests of the orxlocal tool share: running it, and reading its JSON output.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ORXTestSupport.h"

namespace ORX::test {

// Runs "orxlocal ARGS..."; its exit code, its stdout in *out and its stderr in *err.
inline int runTool(const std::vector<std::string>& args, std::string* out,
                   std::string* err = nullptr) {
  std::vector<std::string> argv{ORX_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string ignored;
  return runProgram(argv, out, err != nullptr ? err : &ignored);
}

// The whole file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses `document` with Python's json module (so it must be one valid JSON document) and
// returns repr() of the Python expression `expr` over it, named d; "invalid: <reason>" when
// the document does not parse.
inline std::string jsonQuery(const std::string& document, const std::string& expr) {
  TempDir dir;
  const std::string path = dir.file("doc.json");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(document.data(), 1, document.size(), f);
    std::fclose(f);
  }
  const std::string script =
      "import json,sys\n"
      "try:\n"
      "  d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "except ValueError as e:\n"
      "  print('invalid: ' + str(e)); sys.exit(0)\n"
      "print(repr(" +
      expr + "), end='')\n";
  std::string out;
  EXPECT_EQ(runProgram({"/usr/bin/env", "python3", "-c", script, path}, &out), 0);
  return out;
}

}  // namespace ORX::test
