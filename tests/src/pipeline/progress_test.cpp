/*
 * Checks the progress percentage formula and the "conversion-progress" event built from it.
 * Percentages are base plus span times n/total, truncated and held at the cap. Payloads are
 * captured by RecordingApp and compared as compact JSON text, so key order, escaping and a null
 * message are all pinned. A handle whose emit throws, and a null handle, must not make emission
 * throw.
 */
#include "tevo/pipeline/progress.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/recording_app.hpp"

namespace tevo::pipeline {
namespace {

// One row of the table: the five inputs to progress_percent and the value it must return.
struct PercentCase {
    uint64_t n, total;
    uint32_t base, span, cap;
    uint32_t expected;
};

TEST(ProgressPercent, FollowsBaseSpanCapWithTruncation) {
    // Worked row: 1/3 of span 80 is 26.67, so 15 + 26.67 is truncated to 41; half of 80 on base 15
    // gives 55.
    const PercentCase cases[] = {
        {0, 1000, 2, 10, 12, 2},      // n = 0 gives the base
        {1000, 1000, 2, 10, 12, 12},  // n = total gives base + span
        {1000, 1000, 13, 80, 93, 93},
        {1, 3, 15, 80, 95, 41},  // 26.67 truncated
        {500000, 1000000, 15, 80, 95, 55},
        {5000, 1000, 15, 80, 95, 95},                                         // more than announced: held at the cap
        {0, 0, 15, 80, 95, 15},                                               // 0/0 is NaN: nothing added
        {7, 0, 15, 80, 95, 95},                                               // n/0 is infinite: saturates, then capped
        {UINT64_MAX, 1, 4000000000u, 4000000000u, 4100000000u, 4100000000u},  // no wrap-around
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_percent(c.n, c.total, c.base, c.span, c.cap), c.expected)
            << c.n << "/" << c.total << " base " << c.base;
    }
}

TEST(ConversionProgress, PayloadKeepsKeyOrderNullMessageAndEscapes) {
    auto app = std::make_shared<testing::RecordingApp>();
    // The path holds a backslash and double quotes, so the dump below must show them escaped.
    emit_conversion_progress(app, "C:\\a \"b\".laz", 15, 5000, 1000000, "converting", std::string("Writing COPC..."));
    // Zero points and zero total still make a payload; std::nullopt must become JSON null, not an
    // empty string.
    emit_conversion_progress(app, "/x.las", 0, 0, 0, "reading", std::nullopt);
    const auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "conversion-progress");
    EXPECT_EQ(events[0].payload.dump(),
              R"({"file":"C:\\a \"b\".laz","percent":15,"pointsProcessed":5000,"totalPoints":1000000,)"
              R"("status":"converting","message":"Writing COPC..."})");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"file":"/x.las","percent":0,"pointsProcessed":0,"totalPoints":0,"status":"reading","message":null})");
}

// Stands for a listener that has gone: every emit throws, so emission must swallow the failure.
class ThrowingApp final : public app::AppHandle {
public:
    void emit(const std::string&, const app::Json&) override { throw std::runtime_error("listener gone"); }
};

TEST(ConversionProgress, DeliveryFailureIsDropped) {
    auto app = std::make_shared<ThrowingApp>();
    EXPECT_NO_THROW(emit_conversion_progress(app, "f", 1, 0, 0, "converting", std::string("m")));
    EXPECT_NO_THROW(emit_conversion_progress(nullptr, "f", 1, 0, 0, "converting", std::nullopt));
}

}  // namespace
}  // namespace tevo::pipeline
