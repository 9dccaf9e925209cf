// A test fixture with one development node for the whole suite, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "testing/dev_node.hpp"

namespace orv::testing {

class DevNodeSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            node_ = std::make_unique<DevNode>();
        } catch (const std::exception& e) {
            start_failure_ = e.what();
        }
    }
    static void TearDownTestSuite() { node_.reset(); }
    void SetUp() override { ASSERT_TRUE(node_) << start_failure_; }

    static inline std::unique_ptr<DevNode> node_;
    static inline std::string start_failure_;
};

}  // namespace orv::testing
