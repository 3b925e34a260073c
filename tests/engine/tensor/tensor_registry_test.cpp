// The tensor class map as start-up leaves it, and serialized tensor records of
// every registered tag read through it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/tensor/null_blocks.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/storage_word.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace tensor_registry_test {
namespace {

using tensor_test::bits;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using zp_test::ClassKind;
using zp_test::GraphWriter;
using zp_test::runtime_error_text;

using Map = trisk::tensor_deserializer_map_t;

std::string length_error_text(std::function<void()> const& fn) {
  try {
    fn();
  } catch (std::length_error const& e) {
    return e.what();
  }
  return "(no length_error)";
}

// The types whose rows say op_file, as their op files' hooks add them.
#define ZP_ADD_op_file(alias) m.emplace(trisk::tensor_type_tag_v<alias>, &alias::deserialize);
#define ZP_ADD_builtin(alias)
#define ZP_ADD_OP_FILE_TYPE(name, alias, layout, interface, mem, tag, reg) ZP_ADD_##reg(alias)

Map with_op_file_types() {
  Map m = trisk::tensor_deserializer_map();
  ZP_TENSOR_TYPES(ZP_ADD_OP_FILE_TYPE)
  return m;
}

template <class T>
void expect_start_up_entry(Map const& m, bool builtin) {
  std::string tag(trisk::tensor_type_tag_v<T>);
  auto it = m.find(tag);
  if (!builtin) {
    EXPECT_EQ(it, m.end()) << tag << " is left to the op files";
    return;
  }
  ASSERT_NE(it, m.end()) << tag;
  EXPECT_EQ(it->second, &T::deserialize) << tag;
}

#define ZP_EXPECT_START_UP_ENTRY(name, alias, layout, interface, mem, tag, reg) \
  expect_start_up_entry<alias>(m, std::string_view(#reg) == "builtin");

TEST(TensorRegistry, StartUpEntersTheParameterAndBuiltInTypes) {
  Map const& m = trisk::tensor_deserializer_map();
  ZP_TENSOR_TYPES(ZP_EXPECT_START_UP_ENTRY)
  expect_start_up_entry<TensorShape<1>>(m, true);
  expect_start_up_entry<TensorShape<2>>(m, true);
  expect_start_up_entry<TensorShape<3>>(m, true);
  expect_start_up_entry<TensorShape<4>>(m, true);
  expect_start_up_entry<TensorShape<5>>(m, true);
  expect_start_up_entry<TensorSclrDT<DType::Float32>>(m, true);
  expect_start_up_entry<TensorSclrDT<DType::Int32>>(m, true);
  // One reader per tag; a layout code alone, and the types known by name only, have none.
  ASSERT_NE(m.find("fB"), m.end());
  ASSERT_NE(m.find("Fb"), m.end());
  EXPECT_NE(m.at("fB"), m.at("Fb"));
  for (char const* absent : {"f", "c", "t", "nl", "xwB", "XdB", "yfB"}) EXPECT_EQ(m.count(absent), 0u) << absent;
  EXPECT_EQ(trisk::register_tensor_deserializers(), 0);  // repeating it changes nothing
  EXPECT_EQ(m.at("fB"), &QuantUint8Tensor::deserialize);
}

TEST(TensorRegistry, OpFileHooksAddTheirTypesAndTheFirstRegistrationWins) {
  Map& m = trisk::tensor_deserializer_map();
  size_t before = m.size();
  ASSERT_EQ(m.count("Ft"), 0u);
  void (*hook)() = &trisk::register_tensor_type<QFloatTensor_TCM>;
  hook();
  ASSERT_EQ(m.count("Ft"), 1u);
  EXPECT_EQ(m.at("Ft"), &QFloatTensor_TCM::deserialize);
  hook();
  EXPECT_EQ(m.size(), before + 1);
  // Another reader under a present tag is ignored.
  trisk::deserialize_tensor_register(typeid(Int32Tensor), "fB", &Int32Tensor::deserialize);
  EXPECT_EQ(m.at("fB"), &QuantUint8Tensor::deserialize);
  m.erase("Ft");
}

// Records of every tag, written by the test writer; each knows where it ends
// and what the tensor read from it must answer.
struct Stream {
  alignas(256) static inline char pool[65536];
  TestAllocator alloc;
  GraphWriter w;
  bool linked = false;
  unsigned next_block = 256;
  struct Record {
    std::string tag;
    size_t end;
    uint32_t number;
    std::function<void(Tensor&)> check;
    // What the tensor answers on its null blocks, asked each way.
    std::function<void(Tensor const&)> null_answers = nullptr;
  };
  std::vector<Record> records;
  uint32_t fB_interface = 0, fB_shape = 0;
  // Whether block k of a record's n is the null reference (pool 0); unset:
  // every block is in pool 1.
  std::function<bool(unsigned k, unsigned n)> null_block;

  Stream() { alloc.pools.push_back({reinterpret_cast<uintptr_t>(pool), sizeof pool, 0}); }

  void block_ref(unsigned offset) { block_ref(zp_test::BlockRef{1, offset}); }
  void block_ref(zp_test::BlockRef r) {
    if (linked) {
      zp_test::block_ref_linked(w, r);
    } else {
      zp_test::block_ref_plain(w, r);
    }
  }

  // Dims of a tensor of layout L: whole blocks for croutons, all 1's for
  // single values, a padded last extent for flat layouts.
  template <class L>
  static std::vector<zp_test::ShapeDim> dims_for() {
    std::vector<zp_test::ShapeDim> dims;
    if constexpr (L::is_indirect) {
      auto up = [](uint32_t x, uint32_t m) { return (x + m - 1) / m * m; };
      dims = {{1}, {2, up(2, L::block_rows)}, {3, up(3, L::block_cols)}, {40, 64}};
    } else {
      for (unsigned i = 0; i < L::rank; ++i) dims.push_back({L::format_class == 12 ? 1 : i + 1});
      if (L::format_class != 12) dims.back().max_dim = L::rank + 3;
    }
    return dims;
  }

  template <class T>
  void concrete() {
    using L = typename T::layout;
    std::string tag(trisk::tensor_type_tag_v<T>);
    uint32_t n = w.tensor_record(tag);
    int32_t offset = static_cast<int32_t>(records.size()) - 20;
    float scale = 0.125f * static_cast<float>(records.size() + 1);
    uint32_t ifc = 0;
    if constexpr (T::is_quantized) ifc = zp_test::write_interface(w, offset, scale);
    std::vector<zp_test::ShapeDim> dims = dims_for<L>();
    uint32_t shp = zp_test::write_shape(w, dims);
    if (tag == "fB") fB_interface = ifc, fB_shape = shp;
    // The storage: one block reference, or a block table of the layout's count.
    std::vector<unsigned> blocks;
    unsigned nblocks = 1;
    if constexpr (L::is_indirect) {
      Shape<4> s{};
      for (unsigned i = 0; i < 4; ++i) s.max_dims[i] = dims[i].max();
      nblocks = L::blocktab_len(s);
    }
    std::vector<zp_test::BlockRef> refs;
    bool any_null = false;
    for (unsigned k = 0; k < nblocks; ++k, next_block += 256) {
      blocks.push_back(next_block);
      const bool null = null_block && null_block(k, nblocks);
      any_null |= null;
      refs.push_back(null ? zp_test::BlockRef{0, 0} : zp_test::BlockRef{1, next_block});
    }
    if constexpr (L::is_indirect) {
      if (linked) {
        zp_test::blocktable_linked(w, refs);
      } else {
        zp_test::blocktable_plain(w, refs);
      }
    } else {
      block_ref(refs[0]);
    }
    // The class answers by its storage word where its layout keeps its one
    // block there (flat, single-value and weight layouts), never for a block table.
    auto null_answers = [=](Tensor const& t) {
      ASSERT_NE(dynamic_cast<T const*>(&t), nullptr);
      EXPECT_EQ(trisk::has_null_block(t), any_null);
      const auto probe = trisk::null_block_probe<T>();
      ASSERT_NE(probe, nullptr);
      EXPECT_EQ(probe(&t), any_null);
      constexpr bool direct = !L::is_indirect;
      EXPECT_EQ(trisk::null_block_is_storage_word<T>(), direct);
      EXPECT_EQ(trisk::null_block_is_storage_word(&typeid(T)), direct);
      EXPECT_EQ(trisk::null_block_is_storage_word(&typeid(t)), direct);
      if (direct) {
        EXPECT_EQ(trisk::null_storage_word(&t), any_null);
      }
    };
    records.push_back({tag, w.size(), n, [=](Tensor& t) {
                         auto* c = dynamic_cast<T*>(&t);
                         ASSERT_NE(c, nullptr);
                         EXPECT_STREQ(t.true_name(), tag.c_str());
                         EXPECT_EQ(t.get_tensor_info(), T::tensor_info);
                         EXPECT_EQ(t.get_tensor_format_code(), T::format_code);
                         EXPECT_EQ(t.rank(), T::N);
                         for (unsigned i = 0; i < T::N; ++i) {
                           EXPECT_EQ(t.dim(i), dims[i].dim);
                           EXPECT_EQ(c->shape_ptr()->max_dims[i], dims[i].max());
                         }
                         ASSERT_EQ(c->blocktab_len(), blocks.size());
                         for (size_t k = 0; k < blocks.size(); ++k) {
                           EXPECT_EQ(*c->blocktab_at(static_cast<unsigned>(k)), static_cast<void*>(pool + blocks[k]));
                         }
                         EXPECT_EQ(t.raw_data(), static_cast<void*>(pool + blocks[0]));
                         DTypeScaleOff q = t.get_dtype_intfc();
                         EXPECT_EQ(q.dtype, T::dtype);
                         EXPECT_EQ(q.offset, T::is_quantized ? offset : 0);
                         EXPECT_EQ(q.scale, T::is_quantized ? scale : 1.0f);
                       },
                       null_answers});
  }

  // Parameter tensors have no blocks: never a null one, and no storage word.
  template <class T>
  static void expect_no_blocks(Tensor const& t) {
    ASSERT_NE(dynamic_cast<T const*>(&t), nullptr);
    EXPECT_FALSE(trisk::has_null_block(t));
    EXPECT_FALSE(trisk::null_block_is_storage_word<T>());
    EXPECT_FALSE(trisk::null_block_is_storage_word(&typeid(T)));
  }

  template <unsigned N>
  void shape() {
    std::vector<uint32_t> dims;
    for (unsigned i = 0; i < N; ++i) dims.push_back(10 * N + i);
    uint32_t n = w.shape_tensor(dims);
    records.push_back({"s" + std::to_string(N), w.size(), n, [=](Tensor& t) {
                         ASSERT_NE(dynamic_cast<TensorShape<N> const*>(&t), nullptr);
                         EXPECT_EQ(t.get_tensor_format_code(), 0x20000000u + N * 0x100u);
                         for (unsigned i = 0; i < N; ++i) EXPECT_EQ(t.dim(i), dims[i]);
                       },
                       &expect_no_blocks<TensorShape<N>>});
  }

  template <DType D>
  void scalar(uint32_t value_bits) {
    std::string tag(trisk::tensor_type_tag_v<TensorSclrDT<D>>);
    uint32_t n = w.scalar_tensor(tag, value_bits);
    records.push_back({tag, w.size(), n, [=](Tensor& t) {
                         auto const* s = dynamic_cast<TensorSclrDT<D> const*>(&t);
                         ASSERT_NE(s, nullptr);
                         EXPECT_EQ(std::bit_cast<uint32_t>(s->value()), value_bits);
                         EXPECT_EQ(t.get_tensor_info(), 0x30000000u);
                       },
                       &expect_no_blocks<TensorSclrDT<D>>});
  }

  // Every tag once, then a second record of "fB" that is not numbered and
  // refers to the first one's interface and shape.
  void write_all() {
#define ZP_WRITE_RECORD(name, alias, layout, interface, mem, tag, reg) concrete<alias>();
    ZP_TENSOR_TYPES(ZP_WRITE_RECORD)
#undef ZP_WRITE_RECORD
    shape<1>();
    shape<2>();
    shape<3>();
    shape<4>();
    shape<5>();
    scalar<DType::Float32>(bits(-2.75f));
    scalar<DType::Int32>(0xFFFFFF85u);
    w.tensor_record("fB", false);
    w.object_ref(fB_interface).object_ref(fB_shape);
    block_ref(0);
    records.push_back({"fB", w.size(), 0, nullptr});
  }

  std::vector<std::string> tags() const {
    std::vector<std::string> t;
    for (Record const& r : records) {
      if (r.number != 0) t.push_back(r.tag);
    }
    return t;
  }
};

void read_every_tag(bool linked) {
  Stream s;
  s.linked = linked;
  Map m = with_op_file_types();
  size_t body = 0;
  if (linked) {
    // The first half of the classes in a class-index record, the rest inline at first use.
    std::vector<std::string> all = [] {
      Stream probe;
      probe.write_all();
      return probe.tags();
    }();
    all.resize(all.size() / 2);
    body = s.w.class_index_body(ClassKind::tensor, all);
  }
  s.write_all();
  Graph g;
  Reader r(s.w.bytes(), &g, &s.alloc, false);
  r.d.tensor_class_map = &m;
  if (linked) r.d.auxdata_class_index(static_cast<uint32_t>(body), true);

  std::vector<Tensor*> read;
  for (Stream::Record const& rec : s.records) {
    SCOPED_TRACE(rec.tag);
    trisk::uptr_DWD<Tensor> t = trisk::deserialize_tensor(r.d);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t.get_deleter().delete_disabled());
    EXPECT_EQ(r.d.offset(), rec.end);  // the reader took exactly the record's words
    if (rec.number != 0) {
      ASSERT_EQ(r.d.tensor_list.size(), rec.number);
      EXPECT_EQ(r.d.tensor_list.back(), t.get());
    }
    if (rec.check) rec.check(*t);
    read.push_back(t.release());
  }
  EXPECT_EQ(r.d.bytes_left(), 0u);
  std::vector<std::string> tags = s.tags();
  EXPECT_EQ(r.d.tensor_class_table.size(), tags.size());
  EXPECT_EQ(r.d.tensor_list.size(), tags.size());
  EXPECT_EQ(tags.size(), 97u + 7u);  // every type but the depthwise weights, and the parameters
  // The unnumbered second "fB" shares the first one's interface and shape.
  Tensor const* fB = nullptr;
  for (Tensor const* t : r.d.tensor_list) {
    if (std::string_view(t->true_name()) == "fB") fB = t;
  }
  ASSERT_NE(fB, nullptr);
  auto const& first = dynamic_cast<QuantUint8Tensor const&>(*fB);
  auto& again = dynamic_cast<QuantUint8Tensor&>(*read.back());
  EXPECT_EQ(again.interface_ptr(), first.interface_ptr());
  EXPECT_EQ(again.shape_ptr(), first.shape_ptr());
  EXPECT_EQ(again.raw_data(), static_cast<void*>(Stream::pool));
  g.crate.clear(&g);
}

TEST(TensorRecords, EveryTagLoadsFromAStreamWithInlineTags) { read_every_tag(false); }

// Every class the reader makes, with every block there, none, the first or
// the last null (a class of one block: that block): its enumeration, its
// class's probe and, for the classes that keep their one block in the
// storage word, the word itself give the same answer.
TEST(TensorRecords, EveryClassAnswersItsNullBlocksAlikeEachWay) {
  const std::vector<std::pair<char const*, std::function<bool(unsigned, unsigned)>>> modes = {
      {"every block there", nullptr},
      {"every block null", [](unsigned, unsigned) { return true; }},
      {"the first null", [](unsigned k, unsigned) { return k == 0; }},
      {"the last null", [](unsigned k, unsigned n) { return k + 1 == n; }},
  };
  for (bool linked : {false, true}) {
    for (auto const& [what, null_block] : modes) {
      SCOPED_TRACE(std::string(what) + (linked ? ", linked" : ", plain"));
      Stream s;
      s.linked = linked;
      s.null_block = null_block;
      // Linked: the first half of the classes in a class-index record (as read_every_tag).
      size_t body = 0;
      if (linked) {
        Stream probe;
        probe.write_all();
        std::vector<std::string> all = probe.tags();
        all.resize(all.size() / 2);
        body = s.w.class_index_body(ClassKind::tensor, all);
      }
      s.write_all();
      Map m = with_op_file_types();
      Graph g;
      Reader r(s.w.bytes(), &g, &s.alloc, false);
      r.d.tensor_class_map = &m;
      if (linked) r.d.auxdata_class_index(static_cast<uint32_t>(body), true);
      size_t asked = 0;
      for (Stream::Record const& rec : s.records) {
        SCOPED_TRACE(rec.tag);
        trisk::uptr_DWD<Tensor> t = trisk::deserialize_tensor(r.d);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(r.d.offset(), rec.end);
        if (rec.null_answers) {
          rec.null_answers(*t);
          ++asked;
        }
        t.release();
      }
      EXPECT_EQ(asked, 97u + 7u);
      g.crate.clear(&g);
    }
  }
  // Any other class, or none, is asked as before.
  EXPECT_FALSE(trisk::null_block_is_storage_word(nullptr));
  EXPECT_FALSE(trisk::null_block_is_storage_word(&typeid(Tensor)));
  EXPECT_FALSE(trisk::null_block_is_storage_word(&typeid(LayoutTensor<Ldefs::Flat_16>)));
  EXPECT_FALSE(trisk::null_block_is_storage_word(&typeid(int)));
}

TEST(TensorRecords, EveryTagLoadsFromAStreamWithAClassIndexRecord) { read_every_tag(true); }

// The state a failing record must leave as it found it.
struct Snapshot {
  explicit Snapshot(Reader const& r, Graph const& g)
      : records(g.crate.record_count()), tensors(r.d.tensor_list.size()), classes(r.d.tensor_class_table.size()) {}
  unsigned records;
  size_t tensors, classes;
};

TEST(TensorRecords, AnUnknownTagFailsWithTheRegistrysTexts) {
  for (std::string tag : {"fX", "f", "xwB", "XdB", "fb "}) {
    SCOPED_TRACE(tag);
    Graph g;
    GraphWriter w;
    w.shape_tensor({1, 2});
    w.tensor_record(tag);
    Reader r(w.bytes(), &g);
    trisk::deserialize_tensor(r.d);
    Snapshot before(r, g);
    zp_test::LogCapture log(1);
    EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor(r.d); }), "tensor deserialization failed");
    EXPECT_TRUE(log.contains(":212:WARNING:tensor deserialization failed: tensor [[" + tag + "] not found\n"));
    EXPECT_EQ(g.crate.record_count(), before.records);
    EXPECT_EQ(r.d.tensor_list.size(), before.tensors);
    EXPECT_EQ(r.d.tensor_class_table.size(), before.classes);
    g.crate.clear(&g);
  }
  // Below the warning level the warning is not issued; the error stays.
  Graph g;
  GraphWriter w;
  w.tensor_record("zz");
  Reader r(w.bytes(), &g);
  zp_test::LogCapture quiet(0);
  EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor(r.d); }), "tensor deserialization failed");
  EXPECT_FALSE(quiet.contains("not found"));
}

TEST(TensorRecords, TruncatedAndOverlongTagsFailInTheCursor) {
  Graph g;
  {
    GraphWriter w;
    w.word(0).word(8).block("f5B", 3);  // eight bytes announced, four there
    Reader r(w.bytes(), &g);
    EXPECT_EQ(length_error_text([&] { trisk::deserialize_tensor(r.d); }), "deserialize underflow");
    EXPECT_TRUE(r.d.tensor_class_table.empty());
  }
  {
    GraphWriter w;
    w.word(0).word(4097);
    w.words(std::vector<uint32_t>(1100, 0x41414141u));
    Reader r(w.bytes(), &g);
    EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor(r.d); }), "Deserializing too many bytes");
    EXPECT_TRUE(r.d.tensor_class_table.empty());
  }
  {
    GraphWriter w;
    w.word(0);  // the class word alone
    Reader r(w.bytes(), &g);
    EXPECT_EQ(length_error_text([&] { trisk::deserialize_tensor(r.d); }), "deserialize underflow");
  }
  EXPECT_EQ(g.crate.record_count(), 0u);
}

TEST(TensorRecords, ShortBodiesFailAndLeaveTheCrateConsistent) {
  struct Case {
    char const* what;
    std::function<void(GraphWriter&)> write;
    bool rolls_back;  // nothing of the record stays in the crate
  };
  std::vector<Case> cases = {
      {"s4 with three dims", [](GraphWriter& w) { w.tensor_record("s4"), w.words({1, 2, 3}); }, true},
      {"s1 with none", [](GraphWriter& w) { w.tensor_record("s1"); }, true},
      {"nf without its value", [](GraphWriter& w) { w.tensor_record("nf"); }, true},
      {"ni: the class word alone", [](GraphWriter& w) { w.word(0); }, true},
      {"fi without its block reference",
       [](GraphWriter& w) {
         w.tensor_record("fi");
         zp_test::write_shape(w, {{1}, {1}, {2}, {2}});
       },
       false},
      {"fB ending inside its interface",
       [](GraphWriter& w) {
         w.tensor_record("fB");
         w.define_object();
         w.word(3);
       },
       true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    GraphWriter w;
    w.scalar_tensor("ni", 5);
    c.write(w);
    Reader r(w.bytes(), &g);
    trisk::deserialize_tensor(r.d);
    Snapshot before(r, g);
    EXPECT_EQ(length_error_text([&] { trisk::deserialize_tensor(r.d); }), "deserialize underflow");
    EXPECT_EQ(r.d.tensor_list.size(), before.tensors);
    if (c.rolls_back) {
      EXPECT_EQ(g.crate.record_count(), before.records);
    }
    // The first tensor is intact and the crate clears without running anything of the failed one.
    EXPECT_EQ(dynamic_cast<TensorSclrDT<DType::Int32> const&>(*r.d.tensor_list[0]).value(), 5);
    g.crate.clear(&g);
    EXPECT_EQ(g.crate.record_count(), 0u);
  }
}

}  // namespace
}  // namespace tensor_registry_test

#undef ZP_ADD_OP_FILE_TYPE
#undef ZP_ADD_builtin
#undef ZP_ADD_op_file
#undef ZP_EXPECT_START_UP_ENTRY
