// The built library as a host sees it: a 32-bit ELF that exports its interface
// and nothing else. Links none of the engine; everything goes through dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace export_test {
namespace {

// In one read: the sanitizer build's library is tens of megabytes.
std::vector<char> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(f ? static_cast<size_t>(f.tellg()) : 0);
  f.seekg(0);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Symbol {
  std::string name;
  unsigned bind;
  bool defined;
};

// The symbols of the image's symbol table of the given section type.
std::vector<Symbol> symbols(const std::vector<char>& img, uint32_t section_type) {
  std::vector<Symbol> out;
  if (img.size() < sizeof(Elf32_Ehdr)) return out;
  Elf32_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof eh);
  if (eh.e_shentsize != sizeof(Elf32_Shdr) || uint64_t(eh.e_shoff) + uint64_t(eh.e_shnum) * sizeof(Elf32_Shdr) > img.size())
    return out;
  std::vector<Elf32_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), img.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf32_Shdr));
  for (const Elf32_Shdr& s : sh) {
    if (s.sh_type != section_type || s.sh_link >= sh.size()) continue;
    const Elf32_Shdr& strs = sh[s.sh_link];
    if (uint64_t(s.sh_offset) + s.sh_size > img.size() || uint64_t(strs.sh_offset) + strs.sh_size > img.size()) continue;
    for (uint32_t k = 0; k < s.sh_size / sizeof(Elf32_Sym); ++k) {
      Elf32_Sym sym;
      std::memcpy(&sym, img.data() + s.sh_offset + k * sizeof sym, sizeof sym);
      if (sym.st_name >= strs.sh_size) continue;
      const char* name = img.data() + strs.sh_offset + sym.st_name;
      out.push_back({std::string(name, strnlen(name, strs.sh_size - sym.st_name)), ELF32_ST_BIND(sym.st_info),
                     sym.st_shndx != SHN_UNDEF});
    }
  }
  return out;
}

class SkelLibrary : public testing::Test {
 protected:
  // Stays loaded, as in a host process: the platform stand-ins keep
  // process-lifetime tables that unloading would orphan.
  static void SetUpTestSuite() { lib_ = dlopen(ZP_SKEL_PATH, RTLD_NOW | RTLD_LOCAL); }
  static void* lib_;
};
void* SkelLibrary::lib_ = nullptr;

TEST_F(SkelLibrary, IsA32BitElfSharedObject) {
  std::vector<char> img = read_file(ZP_SKEL_PATH);
  ASSERT_GE(img.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof eh);
  EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(eh.e_type, ET_DYN);
  EXPECT_EQ(eh.e_machine, EM_386);
}

TEST_F(SkelLibrary, LoadsAndExportsItsInterface) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  const char* names[] = {
      "zeltodsp_log", "SetLogCallback", "SetLogPriorityLevel", "GetLogPriorityLevel",
      "SetLogCallbackFunc", "GetLogCallbackFunc", "omv3_load_log_functions", "DType_name", "DType_info",
      // Float16 and BFloat16 arithmetic
      "_Zpl7Float16S_", "_Zml7Float16S_", "_Zdv7Float16S_", "_Zpl8BFloat16S_", "_Zml8BFloat16S_", "_Zdv8BFloat16S_",
      // BFloat16 conversions
      "_ZN8BFloat16C1Ed", "_ZN8BFloat1612from_big_intEx", "_ZN8BFloat1613from_big_uintEyb",
      // math functions
      "_ZN13ormnn_fp_priv11cmath_funcsI7Float16E5frexpES1_Pi", "_ZN13ormnn_fp_priv11cmath_funcsI7Float16E5ldexpES1_i",
      "_ZN13ormnn_fp_priv11cmath_funcsI8BFloat16E5frexpES1_Pi", "_ZN13ormnn_fp_priv11cmath_funcsI8BFloat16E5ldexpES1_i",
      "_ZN13ormnn_fp_priv11cmath_funcsI7Float16E14fl_tr_ce_innerILin1EEES1_S1_",
      "_ZN13ormnn_fp_priv11cmath_funcsI7Float16E14fl_tr_ce_innerILi0EEES1_S1_",
      "_ZN13ormnn_fp_priv11cmath_funcsI7Float16E14fl_tr_ce_innerILi1EEES1_S1_",
      "_ZN13ormnn_fp_priv11cmath_funcsI8BFloat16E14fl_tr_ce_innerILin1EEES1_S1_",
      "_ZN13ormnn_fp_priv11cmath_funcsI8BFloat16E14fl_tr_ce_innerILi0EEES1_S1_",
      "_ZN13ormnn_fp_priv11cmath_funcsI8BFloat16E14fl_tr_ce_innerILi1EEES1_S1_",
      // the tensor info map
      "_ZN5trisk19get_tensor_info_mapEv",
      // the remote-call entry and its interface data
      "zelto_2_51_0_skel_handle_invoke", "zelto_2_51_0_skel_handle_invoke_uri",
      "zelto_2_51_0_skel_handle_invoke_bivok_version",
      // build id and load status
      "getBuildId", "verifySharedObjectLoadStatus",
      // the in-process performance interface
      "zeltoPexilPerfInfrastructureGet", "pexilPerfInfrastructureCreatePowerConfigId",
      "pexilPerfInfrastructureDestroyPowerConfigId", "pexilPerfInfrastructureSetPowerConfig",
      "pexilPerfInfrastructureSetMemoryConfig", "setPexilPowerDeviceInstance",
  };
  for (const char* n : names) EXPECT_NE(dlsym(lib_, n), nullptr) << n;
}

TEST_F(SkelLibrary, ExportedFunctionsWork) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  using name_fn = const char* (*)(uint32_t);
  using info_fn = uint32_t (*)(uint32_t);
  auto name = reinterpret_cast<name_fn>(dlsym(lib_, "DType_name"));
  auto info = reinterpret_cast<info_fn>(dlsym(lib_, "DType_info"));
  ASSERT_TRUE(name && info);
  EXPECT_STREQ(name(10), "BFloat16");
  EXPECT_EQ(info(8), 0x060802u);
  // Float16 is a 16-bit word passed by value: 1.0 + 1.0 = 2.0.
  struct Half {
    uint16_t bits;
  };
  auto add = reinterpret_cast<Half (*)(Half, Half)>(dlsym(lib_, "_Zpl7Float16S_"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add({0x3C00}, {0x3C00}).bits, 0x4000);
}

TEST_F(SkelLibrary, TheRemoteCallInterfaceDataIsExported) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  auto* uri = static_cast<const char*>(dlsym(lib_, "zelto_2_51_0_skel_handle_invoke_uri"));
  auto* version = static_cast<const uint32_t*>(dlsym(lib_, "zelto_2_51_0_skel_handle_invoke_bivok_version"));
  ASSERT_TRUE(uri && version);
  EXPECT_STREQ(uri, "file:///libzelto_2_51_0_skel.so?zelto_2_51_0_skel_handle_invoke&_modver=1.0");
  EXPECT_EQ(*version, 10049u);
  // Only the entry is exported of the skeleton: its stubs and the backend's
  // C++ classes stay inside.
  for (const char* hidden : {"transportCrcEnabled", "TransportDspCallBack", "_Z20TransportDspCallBackyPKvjPvjS1_j",
                             "_ZN9OrmandLog3logEiPKcz", "_ZN5zelto8DspMutex4lockEv"})
    EXPECT_EQ(dlsym(lib_, hidden), nullptr) << hidden;
}

using build_id_fn = const char* (*)();
using load_status_fn = bool (*)(uint32_t);

TEST_F(SkelLibrary, BuildIdAndLoadStatus) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  auto buildId = reinterpret_cast<build_id_fn>(dlsym(lib_, "getBuildId"));
  auto status = reinterpret_cast<load_status_fn>(dlsym(lib_, "verifySharedObjectLoadStatus"));
  ASSERT_TRUE(buildId && status);
  EXPECT_STREQ(buildId(), "v2.51.0.260929181845");
  EXPECT_FALSE(status(1)) << "no host connected before";
  EXPECT_TRUE(status(1)) << "a second connection";
  EXPECT_TRUE(status(0)) << "0 clears and answers the old value";
  EXPECT_FALSE(status(1));
  EXPECT_TRUE(status(2)) << "so does 2";
  EXPECT_FALSE(status(2));
  status(0);
}

// After a clear, of the callers that pass 1 together exactly one sees false.
TEST_F(SkelLibrary, LoadStatusThreads) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  auto status = reinterpret_cast<load_status_fn>(dlsym(lib_, "verifySharedObjectLoadStatus"));
  ASSERT_NE(status, nullptr);
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    status(0);
    std::atomic<int> ready{0}, firsts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (!status(1)) ++firsts;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(firsts.load(), 1) << "round " << round;
  }
  status(0);
}

TEST_F(SkelLibrary, TheTensorInfoMapIsFilledAtLoad) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  // The layout of trisk::TensorTypeInfo: type identity, reader flag, reader, generator.
  struct TypeInfo {
    const std::type_info* type;
    bool has_deserializer;
    void* deserializer;
    void* generator;
  };
  using map_fn = std::map<uint8_t, TypeInfo>& (*)();
  auto get = reinterpret_cast<map_fn>(dlsym(lib_, "_ZN5trisk19get_tensor_info_mapEv"));
  ASSERT_NE(get, nullptr);
  std::map<uint8_t, TypeInfo>& m = get();
  ASSERT_EQ(m.size(), 46u);
  unsigned code = 0;
  for (auto const& [k, info] : m) {
    EXPECT_EQ(k, code++);
    EXPECT_NE(info.generator, nullptr);
    EXPECT_EQ(info.has_deserializer, info.deserializer != nullptr);
  }
  EXPECT_TRUE(m.at(26).has_deserializer);
  EXPECT_FALSE(m.at(0).has_deserializer);
}

TEST_F(SkelLibrary, InternalSymbolsStayHidden) {
  ASSERT_NE(lib_, nullptr) << dlerror();
  // An engine-internal function with external linkage inside the library.
  const std::string internal = "_Z15log_stage_startR8LogStagePKc";
  std::vector<char> img = read_file(ZP_SKEL_PATH);
  bool in_symtab = false;
  for (const Symbol& s : symbols(img, SHT_SYMTAB))
    if (s.name == internal && s.defined) in_symtab = true;
  EXPECT_TRUE(in_symtab) << "the library no longer holds " << internal << "; pick another internal symbol";
  for (const Symbol& s : symbols(img, SHT_DYNSYM)) EXPECT_NE(s.name, internal);
  EXPECT_EQ(dlsym(lib_, internal.c_str()), nullptr);
  // The formatting library linked into the engine is not re-exported either.
  size_t exported = 0;
  for (const Symbol& s : symbols(img, SHT_DYNSYM)) {
    if (!s.defined || s.bind == STB_LOCAL) continue;
    ++exported;
    EXPECT_NE(s.name.rfind("_ZN3fmt", 0), 0u) << s.name;
  }
  EXPECT_GT(exported, 20u);
}

}  // namespace
}  // namespace export_test
