// The fixture of the service and lifecycle tests: a sealed test catalogue beside a fresh state root, and the
// lifecycle steps to a bound module.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "tests/brackenfold/service_helpers.hpp"

namespace norvi_brackenfold::test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue = dir.path() + "/catalogue";
    state = dir.path() + "/state";
  }

  void seal(const std::vector<ModuleSpec>& modules) { seal_catalogue(dir.path(), catalogue, modules); }

  Registry open_ok() {
    auto r = Registry::open(catalogue, state);
    EXPECT_TRUE(r.ok()) << r.status().text();
    if (!r) throw std::runtime_error(r.status().code());
    return std::move(*r);
  }

  // Install, bind the declared permissions, and leave the module BOUND.
  void bind(Registry& registry, const std::string& id, const std::vector<std::string>& permissions = {"test.local_store"}) {
    auto installed = registry.install(id);
    ASSERT_TRUE(installed.ok()) << installed.status().code();
    auto bound = registry.bind_permissions(id, permissions);
    ASSERT_TRUE(bound.ok()) << bound.status().code();
  }

  std::string code_of(const Result<Json>& r) { return r ? "OK" : r.status().code(); }

  // The journal's receipts, one JSON object a line.
  std::vector<Json> receipts() {
    std::vector<Json> out;
    std::istringstream lines(read_file(state + "/receipts.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(*parse_strict_json(line));
    return out;
  }

  TempDir dir;
  std::string catalogue, state;
};

}  // namespace norvi_brackenfold::test
