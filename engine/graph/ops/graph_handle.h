#pragma once
// The graph handles op functions receive. Op code never sees the Graph class:
// an op function that needs its graph takes a trailing Zunt::gX (written as an
// empty code in its type signature) and hands it on to the functions of
// runtime_graph2, which take a Zunt::gH.
class Graph;

namespace Zunt {

// The address of the executing graph.
typedef Graph* gH;

// The graph parameter of an op function.
class gX {
 public:
  constexpr explicit gX(Graph* g) noexcept : g_(g) {}
  constexpr operator gH() const noexcept { return g_; }  // NOLINT: hands the graph on
  constexpr Graph* graph() const noexcept { return g_; }

 private:
  Graph* g_;
};

}  // namespace Zunt

namespace trisk {
typedef Zunt::gX GHandleX;
}  // namespace trisk
