#include "engine/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orv::engine {
namespace {

Sent record(int n, std::uint8_t sender, std::uint64_t time) {
    Sent s;
    s.hash = "0x" + std::string(60, '0') + std::to_string(1'000 + n);
    s.from.bytes[19] = sender;
    s.sent_unix = time;
    s.nonce = static_cast<std::uint64_t>(n % 7);
    s.state = static_cast<PaymentState>(n % 5);
    return s;
}

std::vector<std::string> hashes(const SentList& list) {
    std::vector<std::string> out;
    for (const Sent& s : list) out.push_back(s.hash);
    return out;
}

// The index answers as a pass over every record would, and a copy of the records taken for
// writing stays as it was taken whatever the history does afterwards (the writer reads it without
// the state lock). Enough records for several chunks, changed at both ends and in the middle.
TEST(History, IndexAndSharedCopiesFollowEveryChange) {
    History h;
    for (int n = 0; n < 150; ++n) h.push_back(record(n, static_cast<std::uint8_t>(n % 3), 1'000 + n / 4));
    const SentList taken = h.records();
    const std::vector<std::string> taken_hashes = hashes(taken);

    Sent changed = h[70];
    changed.block = 9;
    h.set(70, changed);
    changed = h[20];
    changed.state = PaymentState::included;  // an open record moves into a block
    changed.nonce = 40;
    h.set(20, changed);
    changed = h[22];
    changed.state = PaymentState::dropped;  // one in a block is no longer counted
    h.set(22, changed);
    changed = h[10];
    changed.sent_unix = 5'000;  // a new time moves it in its sender's order
    h.set(10, changed);
    h.erase(149);
    h.erase(3);
    h.push_back(record(200, 1, 1'000));
    h.push_back(record(7, 2, 900));  // a second record of one hash, taken back as the newest
    EXPECT_EQ(h.next_of(h.find(record(7, 0, 0).hash)), h.size() - 1);
    h.erase(h.size() - 1);
    EXPECT_EQ(h.next_of(h.find(record(7, 0, 0).hash)), History::npos);

    EXPECT_EQ(hashes(taken), taken_hashes);
    EXPECT_EQ(taken[70].block, 0u);
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h.find(h[i].hash), i);
        std::string upper = h[i].hash;
        upper[1] = 'X';
        EXPECT_EQ(h.first_of(upper), i) << "the case of a hash does not count";
    }
    EXPECT_EQ(h.find(record(3, 0, 0).hash), History::npos);
    for (std::uint8_t sender = 0; sender < 3; ++sender) {
        std::vector<std::size_t> all;
        for (std::size_t i = h.size(); i-- > 0;)
            if (h[i].from.bytes[19] == sender) all.push_back(i);
        std::stable_sort(all.begin(), all.end(), [&](std::size_t a, std::size_t b) { return h[a].sent_unix > h[b].sent_unix; });
        all.resize(10);
        EXPECT_EQ(h.newest_of(record(0, sender, 0).from, 10), all) << int(sender);
        History::NonceSet open, in_block;
        for (std::size_t i = 0; i < h.size(); ++i) {
            if (h[i].from.bytes[19] != sender) continue;
            if (payment_open(h[i].state)) open.emplace(h[i].nonce, i);
            if (h[i].state == PaymentState::included || h[i].state == PaymentState::reverted) in_block.emplace(h[i].nonce, i);
        }
        EXPECT_EQ(h.open_of(record(0, sender, 0).from), open) << int(sender);
        EXPECT_EQ(h.in_block_of(record(0, sender, 0).from), in_block) << int(sender);
    }
}

}  // namespace
}  // namespace orv::engine
