// Test helpers: load a built library with dlopen, resolve typed entries, and list
// the symbols that a shared library file exports (from its ELF dynamic symbols).
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace varno_test {

class Library {
 public:
  explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Never unloaded: entries resolved earlier stay callable.

  void* Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

  template <typename F>
  F* Get(const std::string& name) const {
    void* p = Symbol(name);
    if (p == nullptr) throw std::runtime_error("missing symbol " + name);
    return reinterpret_cast<F*>(p);
  }

 private:
  void* handle_;
};

// Names of the defined global and weak symbols in the file's .dynsym.
inline std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), {});
  if (data.size() < sizeof(Elf64_Ehdr)) throw std::runtime_error("not an ELF file: " + path);
  Elf64_Ehdr eh;
  std::memcpy(&eh, data.data(), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), data.data() + eh.e_shoff, sizeof(Elf64_Shdr) * eh.e_shnum);
  std::set<std::string> names;
  for (const auto& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    const size_t count = sh.sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, data.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(data.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

}  // namespace varno_test
