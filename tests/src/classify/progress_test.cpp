/*
 * Checks the JSON of a classification progress event: keys in the order file, percent, status,
 * message, a missing message written as null, and quotes and backslashes in the file name escaped.
 * Also checks that emit_classification_progress absorbs an exception thrown by the app handle's
 * emit.
 */
#include "tevo/classify/progress.hpp"

#include <gtest/gtest.h>

using namespace tevo;
using namespace tevo::classify;

TEST(ClassificationProgress, KeysInOrderWithNullMessageAndEscapedFile) {
    EXPECT_EQ(classification_progress("a\"b\\c.copc.laz", 25, "classifying", std::nullopt).dump(),
              R"({"file":"a\"b\\c.copc.laz","percent":25,"status":"classifying","message":null})");
    EXPECT_EQ(classification_progress("f", 100, "done", std::string("Classification complete: o")).dump(),
              R"({"file":"f","percent":100,"status":"done","message":"Classification complete: o"})");
}

namespace {
struct ThrowingApp final : app::AppHandle {
    void emit(const std::string&, const app::Json&) override { throw std::runtime_error("no window"); }
};
}  // namespace

TEST(ClassificationProgress, DeliveryFailureNeverReachesTheRun) {
    ThrowingApp app;
    EXPECT_NO_THROW(emit_classification_progress(app, "f", 0, "classifying", std::string("x")));
}
