// A test fixture with one development node for the whole suite, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Runs `row(node, i)` for each of `count` rows of a table on `nodes` development nodes side by
// side, each node taking every nodes-th row in turn; what a row throws fails the test.
inline void rows_on_dev_nodes(std::size_t count, std::size_t nodes,
                              const std::function<void(DevNode&, std::size_t)>& row) {
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < nodes; ++n) {
        threads.emplace_back([&, n] {
            try {
                DevNode node;
                for (std::size_t i = n; i < count; i += nodes) row(node, i);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

}  // namespace orv::testing
