/*
 * Puts a recorder between callers of the graph deserializer and the real one. The wrapper fills a
 * DeserCall before it forwards the unchanged parameters, then adds the result and appends the
 * record to one list shared by the whole executable.
 */
#include "tests/backend/router/deser_recorder.h"

#include <cstring>

extern "C" int __real_ormand_nn_deserialize_graph(uint64_t env, OrmandNNGraph** graph_out, uint32_t id,
                                                  const void* buffer, uint32_t length, const optionpair* options,
                                                  uint32_t n_options, const ormand_nn_tagged_arg* args,
                                                  int32_t n_args);

namespace zp_test {

std::vector<DeserCall>& deserCalls() {
  static std::vector<DeserCall> calls;
  return calls;
}

}  // namespace zp_test

extern "C" int __wrap_ormand_nn_deserialize_graph(uint64_t env, OrmandNNGraph** graph_out, uint32_t id,
                                                  const void* buffer, uint32_t length, const optionpair* options,
                                                  uint32_t n_options, const ormand_nn_tagged_arg* args,
                                                  int32_t n_args) {
  zp_test::DeserCall call;
  call.env = env;
  // Just the address is kept, not the graph's bytes.
  call.blob = buffer;
  call.length = length;
  if (options && n_options) {
    call.viewBytes.resize(size_t{n_options} * sizeof(optionpair));
    std::memcpy(call.viewBytes.data(), options, call.viewBytes.size());
    // The length fields bound each text, so none needs a terminating zero.
    for (uint32_t i = 0; i < n_options; ++i)
      call.options.emplace_back(std::string(options[i].name, options[i].name_len),
                                std::string(options[i].value, options[i].value_len));
  }
  // A negative count must stop here: cast to size_t it would become a huge size.
  if (args && n_args > 0) {
    call.argBytes.resize(size_t(n_args) * sizeof(ormand_nn_tagged_arg));
    std::memcpy(call.argBytes.data(), args, call.argBytes.size());
  }
  call.result =
      __real_ormand_nn_deserialize_graph(env, graph_out, id, buffer, length, options, n_options, args, n_args);
  // Appended after the real call returns, so a listed record has its result.
  zp_test::deserCalls().push_back(call);
  return call.result;
}
