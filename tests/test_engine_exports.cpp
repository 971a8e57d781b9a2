// The engine's exported surface: the dynamic symbol table of libvelmor_engine.so holds
// exactly the functions declared VELMOR_ENGINE_API in velmor_engine.h, read from the
// header itself, so a function added to one and not the other fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Names of the functions the header declares: on each line with VELMOR_ENGINE_API after
// the macro's definition, the identifier just before the first parenthesis.
std::set<std::string> declared_names() {
  std::ifstream header(VELMOR_ENGINE_HEADER);
  std::set<std::string> names;
  const std::string marker = "VELMOR_ENGINE_API ";
  std::string line;
  while (std::getline(header, line)) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos || line.find("#define") != std::string::npos) continue;
    const std::size_t parenthesis = line.find('(', at);
    if (parenthesis == std::string::npos) continue;
    std::size_t begin = parenthesis;
    while (begin > at && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) --begin;
    const std::string name = line.substr(begin, parenthesis - begin);
    if (name.rfind("velmor_", 0) == 0) names.insert(name);
  }
  return names;
}

// Defined dynamic symbols of the library, version suffixes and version nodes removed.
std::set<std::string> exported_names() {
  const std::string command = std::string(VELMOR_NM) + " -D --defined-only " + VELMOR_ENGINE_LIBRARY_PATH + " 2>/dev/null";
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string field, last, type;
    while (fields >> field) {
      type = last;
      last = field;
    }
    if (type == "A") continue;  // the version node itself
    names.insert(last.substr(0, last.find('@')));
  }
  pclose(pipe);
  return names;
}

TEST(EngineExports, DynamicSymbolTableIsExactlyTheHeadersFunctions) {
  const std::set<std::string> declared = declared_names();
  const std::set<std::string> exported = exported_names();
  ASSERT_GE(declared.size(), 30u) << "could not read the declarations of " << VELMOR_ENGINE_HEADER;
  ASSERT_FALSE(exported.empty()) << "could not read the symbol table of " << VELMOR_ENGINE_LIBRARY_PATH;
  for (const std::string& name : declared) EXPECT_EQ(exported.count(name), 1u) << "declared, not exported: " << name;
  for (const std::string& name : exported) EXPECT_EQ(declared.count(name), 1u) << "exported, not declared: " << name;
}

}  // namespace
