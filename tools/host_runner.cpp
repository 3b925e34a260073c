// Host runner of the main job: loads the DSP-side library the way the
// remote-call framework does (dlopen, then resolve entry points by name) and
// reports what it offers.
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Names of the functions the library exports, read from its dynamic symbol table.
std::vector<std::string> exported_functions(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (img.size() < sizeof(Elf32_Ehdr)) return names;
  auto* eh = reinterpret_cast<const Elf32_Ehdr*>(img.data());
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32) return names;
  if (eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf32_Shdr) > img.size()) return names;
  auto* sh = reinterpret_cast<const Elf32_Shdr*>(img.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf32_Shdr& strs = sh[sh[i].sh_link];
    if (uint64_t(sh[i].sh_offset) + sh[i].sh_size > img.size() ||
        uint64_t(strs.sh_offset) + strs.sh_size > img.size())
      return names;
    auto* sym = reinterpret_cast<const Elf32_Sym*>(img.data() + sh[i].sh_offset);
    unsigned n = sh[i].sh_size / sizeof(Elf32_Sym);
    for (unsigned k = 0; k < n; ++k) {
      if (sym[k].st_shndx == SHN_UNDEF || ELF32_ST_TYPE(sym[k].st_info) != STT_FUNC) continue;
      if (ELF32_ST_BIND(sym[k].st_info) == STB_LOCAL || sym[k].st_name >= strs.sh_size) continue;
      names.emplace_back(img.data() + strs.sh_offset + sym[k].st_name);
    }
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : ZP_SKEL_PATH;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path.c_str());

  auto names = exported_functions(path);
  std::printf("%zu exported functions:\n", names.size());
  for (const auto& n : names) std::printf("  %s\n", n.c_str());

  using version_fn = int (*)(unsigned long long, int*);
  if (auto v = reinterpret_cast<version_fn>(dlsym(lib, "ormand_nn_version"))) {
    int version = 0;
    v(0, &version);
    std::printf("version %d\n", version);
  } else {
    std::printf("version: no version entry yet\n");
  }

  // The engine's log sink is reachable the way the backend reaches it.
  using log_fn = int (*)(int, const char*, ...);
  auto zlog = reinterpret_cast<log_fn>(dlsym(lib, "zeltodsp_log"));
  if (!zlog) {
    std::fprintf(stderr, "zeltodsp_log is not exported\n");
    return 1;
  }
  zlog(0, "%s:1:host runner reached the engine's log sink\n", "host_runner");
  dlclose(lib);
  return 0;
}
