#pragma once
// The host runner's check of a sample network: the network is known by its
// graph's name; its input is the network's sample (from the same seed the
// writer used) and its outputs are compared with the float reference
// computed here from the same float weights. Prints each output's
// signal-to-noise ratio against the reference (and the classifier's top-1
// class) and fails below the threshold.
#include <memory>
#include <string>
#include <vector>

#include "tools/host_run.h"

namespace zp_tools {

class NetworkCheck {
 public:
  virtual ~NetworkCheck() = default;
  // The check of a sample network's graph; null for any other graph.
  static std::unique_ptr<NetworkCheck> of(const GraphInfo& g);
  // Writes the sample into the prepared input buffers; false (with the
  // reason printed) when the graph's inputs are not the network's.
  virtual bool fillInputs(HostSession& s) const = 0;
  // Takes the outputs of one execution: each output's lowest ratio over the
  // executions seen is the one reported.
  void observe(const HostSession& s);
  // Prints the check of the outputs (the top-1 class of the last execution);
  // true when every output cleared the threshold in every execution.
  bool report(const HostSession& s) const;

 protected:
  struct Output {
    const char* name;
    const std::vector<double>* ref;
  };
  virtual std::vector<Output> outputs() const = 0;
  virtual const char* what() const = 0;
  // Further lines after the ratios (the classifier's top-1 class); false on a fault.
  virtual bool more(const HostSession&) const { return true; }

 private:
  std::vector<double> lowest_;
  size_t runs_ = 0;
};

}  // namespace zp_tools
