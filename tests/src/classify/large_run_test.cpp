// A classification of a million-point corridor: the counted streaming events
// (one per 50,000 points) and the diagnostic lines of a large run.
#include <gtest/gtest.h>

#include "classify_support.hpp"
#include "support/oracle.hpp"
#include "tevo/classify/commands.hpp"

using namespace tevo;
using namespace tevo::classify;
using namespace tevo::classify::testing;

TEST(ClassifyLargeRun, OneEventPerIntervalAndTheLinesOfEveryPhase) {
    // The scratch directory keeps this run's files apart from other tests.
    const std::string dir = tevo::testing::scratch_dir("classify_large");
    const std::string in = dir + "/in.copc.laz", out = dir + "/out.copc.laz";
    bench::scene::SceneOptions opt;
    // With the 50,000-point interval, a million points give exactly 20 streaming events.
    opt.points = 1000000;
    auto s = write_scene_copc(opt, in);
    ASSERT_TRUE(s) << s.error();

    auto app = std::make_shared<RecordingApp>();
    StderrCapture capture;
    auto answer = classify_from_model_command(app, app::Json{{"input", scene_model(*s, in, out)}});
    const std::string err = capture.finish();
    ASSERT_TRUE(answer) << answer.error() << "\n" << err;

    const auto events = app->events();
    // 7 fixed steps, 20 streaming events (interval 50,000), done.
    ASSERT_EQ(events.size(), 28u);
    // These are the percents of the seven fixed steps before streaming starts.
    const std::vector<uint32_t> head = {0, 2, 5, 8, 20, 22, 25};
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(events[i]["percent"], head[i]);
    for (size_t k = 1; k <= 20; ++k) {
        // events[7] is the first streaming event. For k = 1, 1*70/20 truncates to 3, giving 28;
        // for k = 20 the result is 25 + 70 = 95, which is also the cap.
        const auto& e = events[6 + k];
        // 25 + trunc(k / 20 * 70), at most 95.
        EXPECT_EQ(e["percent"], std::min<uint32_t>(25 + static_cast<uint32_t>(k * 70 / 20), 95)) << k;
        EXPECT_EQ(e["status"], "classifying");
    }
    EXPECT_EQ(events[7]["message"], "Classifying & writing: 0.1M / 1.0M points");  // 0.05 rounds up
    EXPECT_EQ(events[16]["message"], "Classifying & writing: 0.5M / 1.0M points");
    EXPECT_EQ(events[26]["message"], "Classifying & writing: 1.0M / 1.0M points");
    EXPECT_EQ(events[27]["percent"], 100);
    EXPECT_EQ(events[27]["status"], "done");

    // 1,000,000 points give 5 spans: 6 poles, each queried once.
    EXPECT_EQ(lines_with_prefix(err, "[poles] Pole bbox query returned ").size(), 6u);
    EXPECT_EQ(lines_with_prefix(err, "[classify] Input: ")[0],
              "[classify] Input: 6 poles, 15 primary wires, 3 guy wires, 6 crossarms");
    // Only three hit lines of each kind are logged, however many points hit.
    EXPECT_EQ(lines_with_prefix(err, "[classify] Pole hit #").size(), 3u);
    EXPECT_EQ(lines_with_prefix(err, "[classify] Wire hit #").size(), 3u);
    const auto done = lines_with_prefix(err, "[classify] Phase 2 complete: ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(like(done[0], "[classify] Phase 2 complete: % pole hits, % wire hits out of 1000000 total points"))
        << done[0];

    // The external verifier is optional; without it the test ends after the log checks.
    if (!tevo::testing::oracle_available()) return;
    auto verified = tevo::testing::run_oracle("verify-copc.mjs", {out, "--quick"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}
