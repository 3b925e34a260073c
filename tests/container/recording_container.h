/*
 * Lets a test check which container calls were made, in what order and with which arguments. Each
 * override appends one line of text to a shared log, and the set of names filled in by the test
 * decides what the name queries answer.
 */
#pragma once
// A container that answers as asked and writes down every call made of it.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "container/mutable_torb_container.h"

namespace container_test {

using TorbContainer::MutableTorbContainer;
using TorbContainer::TorbRecordV2;

class RecordingContainer : public MutableTorbContainer {
 public:
  RecordingContainer() : MutableTorbContainer("") {}
  std::set<std::string> getRecordNames() const override {
    calls.push_back("names");
    return names;
  }
  bool hasRecord(const std::string& name) const override {
    calls.push_back("has " + name);
    return names.contains(name);
  }
  // Null even for a name that hasRecord confirms, so callers must cope with both answers.
  std::shared_ptr<TorbRecordV2> getRecord(const std::string& name) const override {
    calls.push_back("get " + name);
    return nullptr;
  }
  std::shared_ptr<TorbRecordV2> createRecord(const std::string& name, uint32_t flag, uint32_t alignment) override {
    calls.push_back("create " + name + " " + std::to_string(flag) + " " + std::to_string(alignment));
    return nullptr;
  }
  bool save(const std::string& path) override {
    calls.push_back("save " + path);
    return true;
  }
  bool setTempDirectory(const std::string& directory) override {
    calls.push_back("temp " + directory);
    return true;
  }
  bool removeRecord(const std::string& name) override {
    calls.push_back("remove " + name);
    return false;
  }
  // Unlike the other overrides, this one also runs the real close after logging.
  bool close() override {
    calls.push_back("close");
    return MutableTorbContainer::close();
  }
  std::set<std::string> names;
  // Mutable because the const queries log too.
  mutable std::vector<std::string> calls;
};

}  // namespace container_test
