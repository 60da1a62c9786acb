/*
 * Tests CancelFlagMap, a lock-guarded map from path text to a cancel flag. set and erase answer
 * true, and false once the map is broken by an exception thrown while its guard is held. is_set
 * answers false for an absent key or a broken map, and lock() yields an optional guard with direct
 * access to the entries. The conversion and classification instances are checked to keep separate
 * flags for the same key.
 */
#include "tevo/pipeline/cancel_flags.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tevo::pipeline {
namespace {

TEST(CancelFlagMap, LifecycleOfOneKey) {
    CancelFlagMap map;
    EXPECT_FALSE(map.is_set("/a.laz"));  // empty map
    ASSERT_TRUE(map.set("/a.laz", true));
    // Setting an existing key overwrites its flag, so the count stays at one.
    ASSERT_TRUE(map.set("/a.laz", true));  // twice: still one entry
    EXPECT_TRUE(map.is_set("/a.laz"));
    EXPECT_EQ(map.lock()->size(), 1u);
    // The entry is kept but reads as not set.
    ASSERT_TRUE(map.set("/a.laz", false));  // a new run resets an earlier cancel
    EXPECT_FALSE(map.is_set("/a.laz"));
    ASSERT_TRUE(map.erase("/a.laz"));
    // Erasing an absent key still answers true.
    ASSERT_TRUE(map.erase("/a.laz"));  // no entry is no error
    EXPECT_EQ(map.lock()->size(), 0u);
}

TEST(CancelFlagMap, KeysAreComparedByteForByte) {
    CancelFlagMap map;
    ASSERT_TRUE(map.set("/d/a.laz", true));
    // No normalising of dots, case, trailing spaces or doubled slashes: each is a different key.
    for (const char* other : {"/d/./a.laz", "/D/a.laz", "/d/a.laz ", "/d//a.laz"})
        EXPECT_FALSE(map.is_set(other)) << other;
}

TEST(CancelFlagMap, BrokenLockRefusesWritesAndAnswersFalse) {
    CancelFlagMap map;
    ASSERT_TRUE(map.set("k", true));
    try {
        // The exception leaves this scope while the guard is held, which marks the map broken from
        // then on.
        auto guard = map.lock();
        ASSERT_TRUE(guard.has_value());
        guard->insert("half", true);
        throw std::runtime_error("fault while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(map.broken());
    EXPECT_FALSE(map.lock().has_value());
    EXPECT_FALSE(map.set("k", true));
    EXPECT_FALSE(map.erase("k"));
    EXPECT_FALSE(map.is_set("k"));  // lookups never fail: false
}

TEST(CancelFlagMap, ConversionAndClassificationInstancesAreIndependent) {
    // These instances outlive the test, so the key is unusual and is erased again at the end.
    const std::string key = "/cancel-flags-test/shared-path.laz";
    ASSERT_TRUE(conversion_cancel_flags().set(key, true));
    EXPECT_TRUE(is_conversion_cancelled(key));
    EXPECT_FALSE(is_classification_cancelled(key));
    ASSERT_TRUE(classification_cancel_flags().set(key, true));
    ASSERT_TRUE(conversion_cancel_flags().erase(key));
    EXPECT_FALSE(is_conversion_cancelled(key));
    EXPECT_TRUE(is_classification_cancelled(key));
    ASSERT_TRUE(classification_cancel_flags().erase(key));
}

TEST(CancelFlagMap, ConcurrentWritersAndReadersSeeOneMap) {
    CancelFlagMap map;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < 1000; ++i) {
                // 1000 is a multiple of 50, so the key is k(i % 50) for every thread. For example,
                // t = 3, i = 57 gives 3057 % 50 = 7, "k7".
                const std::string key = "k" + std::to_string((t * 1000 + i) % 50);
                // The flag alternates, so the final values are unchecked; only the count of 50
                // keys is tested.
                map.set(key, (i & 1) != 0);
                (void)map.is_set(key);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(map.lock()->size(), 50u);
}

}  // namespace
}  // namespace tevo::pipeline
