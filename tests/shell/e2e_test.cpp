// End to end: the development build opens its window on the development
// page (served here on 127.0.0.1:3000), which calls the commands and the
// shell and reports what it got back; a second window and a page of another
// origin are refused.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "dev_server.hpp"
#include "run.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo {
namespace {

using Json = nlohmann::json;

constexpr int kDevPort = 3000;
// How long a run waits for another run of this test (from a second ctest or
// another build tree) to give the port back; one run takes about 12 s.
constexpr int kPortPatienceS = 120;
const std::string kRefused = " not allowed by ACL";

constexpr uint32_t kGridCols = 40;
constexpr uint32_t kGridRows = 50;
constexpr uint32_t kPolePoints = 100;
constexpr uint32_t kPointCount = kGridCols * kGridRows + kPolePoints;

// A LAS 1.2 file of point format 1 in UTM metres, without coordinate-system
// records: a 40 × 50 grid 1 m apart at x 500000, y 4000000 with heights of
// 10 m to 19 m, and a pole of 100 points 0.1 m apart from 10 m to 19.9 m
// standing at x 500010.1, y 4000025.1.
void write_small_las(const std::string& path) {
    const double scale = 0.01;
    const double ox = 500000.0;
    const double oy = 4000000.0;
    std::vector<uint8_t> out;
    bytes::append_bytes(out, "LASF", 4);
    bytes::append<uint16_t>(out, 0);  // file source id
    bytes::append<uint16_t>(out, 0);  // global encoding
    out.resize(out.size() + 16, 0);   // project id
    bytes::append<uint8_t>(out, 1);
    bytes::append<uint8_t>(out, 2);
    char system[32] = "tevo e2e test";
    char software[32] = "tevo e2e test";
    bytes::append_bytes(out, system, 32);
    bytes::append_bytes(out, software, 32);
    bytes::append<uint16_t>(out, 1);     // day
    bytes::append<uint16_t>(out, 2026);  // year
    bytes::append<uint16_t>(out, 227);   // header size
    bytes::append<uint32_t>(out, 227);   // offset to points
    bytes::append<uint32_t>(out, 0);     // records
    bytes::append<uint8_t>(out, 1);      // point format
    bytes::append<uint16_t>(out, 28);    // record length
    bytes::append<uint32_t>(out, kPointCount);
    bytes::append<uint32_t>(out, kPointCount);
    for (int i = 0; i < 4; ++i) bytes::append<uint32_t>(out, 0);
    for (int i = 0; i < 3; ++i) bytes::append<double>(out, scale);
    bytes::append<double>(out, ox);
    bytes::append<double>(out, oy);
    bytes::append<double>(out, 0.0);
    bytes::append<double>(out, ox + kGridCols - 1);  // max x, min x, max y, min y, max z, min z
    bytes::append<double>(out, ox);
    bytes::append<double>(out, oy + kGridRows - 1);
    bytes::append<double>(out, oy);
    bytes::append<double>(out, 19.9);
    bytes::append<double>(out, 10.0);
    EXPECT_EQ(out.size(), 227u);
    auto point = [&](int32_t x, int32_t y, int32_t z, uint32_t n) {
        bytes::append<int32_t>(out, x);
        bytes::append<int32_t>(out, y);
        bytes::append<int32_t>(out, z);
        bytes::append<uint16_t>(out, static_cast<uint16_t>(n % 997));  // intensity
        bytes::append<uint8_t>(out, 0b00001001);                       // return 1 of 1
        bytes::append<uint8_t>(out, 2);                                // ground
        bytes::append<int8_t>(out, 0);
        bytes::append<uint8_t>(out, 0);
        bytes::append<uint16_t>(out, 1);
        bytes::append<double>(out, 1000.0 + n);
    };
    uint32_t n = 0;
    for (uint32_t r = 0; r < kGridRows; ++r) {
        for (uint32_t c = 0; c < kGridCols; ++c) {
            point(static_cast<int32_t>(c * 100), static_cast<int32_t>(r * 100),
                  static_cast<int32_t>(1000 + ((r * 7 + c * 3) % 10) * 100), n++);
        }
    }
    for (uint32_t i = 0; i < kPolePoints; ++i) point(1010, 2510, static_cast<int32_t>(1000 + i * 10), n++);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
}

uint8_t serve_byte(size_t i) { return static_cast<uint8_t>((i * 7 + 3) % 256); }

class ShellEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gtk_init_check(nullptr, nullptr)) {
            skip_reason_ = "no display (run under xvfb-run -a)";
            return;
        }
        // The port first: the scratch folder and the files written into the
        // build tree are shared with any other run from the same tree.
        server_ = std::make_unique<testing::DevServer>(TEVO_SOURCE_DIR "/tests/shell/devpage");
        if (std::string why = server_->start(kDevPort, kPortPatienceS); !why.empty()) {
            fail_reason_ = "the development server cannot start: " + why;
            return;
        }
        dir_ = testing::scratch_dir("shell_e2e");
        std::string serve(4096, '\0');
        for (size_t i = 0; i < serve.size(); ++i) serve[i] = static_cast<char>(serve_byte(i));
        std::ofstream(dir_ + "/served.bin", std::ios::binary) << serve;
        std::ofstream(dir_ + "/notes.txt", std::ios::binary) << "alpha\nbeta\n";
        write_small_las(dir_ + "/small.las");
        params_ = Json{{"servePath", dir_ + "/served.bin"},
                       {"lasPath", dir_ + "/small.las"},
                       {"copcPath", dir_ + "/small.copc.laz"},
                       {"classifiedPath", dir_ + "/classified.copc.laz"},
                       {"textPath", dir_ + "/notes.txt"}};
        server_->set_params(params_.dump());
        auto context = app::generate_context_on_big_stack(shell::build_config(/*development=*/true));
        ASSERT_TRUE(context) << context.error();
        ASSERT_TRUE(*context) << context->error();
        auto built = app::application_builder().build(std::move(**context));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built).release();
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        if (!fail_reason_.empty()) GTEST_FAIL() << fail_reason_;
        ASSERT_NE(app_, nullptr);
    }

    // Runs the main loop until `done` or the time is up, answering every
    // native dialog on the way.
    static bool pump_until(const std::function<bool()>& done, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            answer_dialogs();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static void answer_dialogs() {
        // Answering a dialog destroys it: hold every window meanwhile.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) g_object_ref(it->data);
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            GtkWidget* w = GTK_WIDGET(it->data);
            if (gtk_widget_in_destruction(w) || !gtk_widget_get_visible(w)) continue;
            if (GTK_IS_MESSAGE_DIALOG(w)) {
                gchar* text = nullptr;
                g_object_get(w, "text", &text, nullptr);
                dialogs_.push_back(text != nullptr ? text : "");
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
            } else if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
                // Choose the LAS file once the chooser shows it.
                auto* chooser = GTK_FILE_CHOOSER(w);
                const std::string want = params_["lasPath"];
                if (!chosen_.contains(w)) {
                    chosen_.insert(w);
                    gtk_file_chooser_set_filename(chooser, want.c_str());
                }
                gchar* now = gtk_file_chooser_get_filename(chooser);
                if (now != nullptr && want == now) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
                g_free(now);
            }
        }
        g_list_free_full(toplevels, g_object_unref);
    }

    static Json wait_for_report(const std::string& role, double seconds) {
        std::optional<std::string> body;
        pump_until([&] { return (body = server_->report(role)).has_value(); }, seconds);
        if (!body) return nullptr;
        return Json::parse(*body, nullptr, false);
    }

    static void expect_refused(const Json& report) {
        ASSERT_TRUE(report.is_object()) << report;
        ASSERT_FALSE(report.contains("crash")) << report["crash"];
        ASSERT_TRUE(report["calls"].is_object()) << report;
        for (const auto& [name, answer] : report["calls"].items()) {
            EXPECT_EQ(answer, (Json{{"ok", false}, {"error", "Command " + name + kRefused}})) << name;
        }
    }

    static inline std::string skip_reason_;
    static inline std::string fail_reason_;
    static inline std::string dir_;
    static inline Json params_;
    static inline std::unique_ptr<testing::DevServer> server_;
    static inline shell::App* app_ = nullptr;  // kept to the end of the process, as in the product
    static inline std::vector<std::string> dialogs_;
    static inline std::set<GtkWidget*> chosen_;
};

// The text of a rejection, or of an answer that should have been one.
std::string error_of(const Json& settled) {
    return settled.value("error", std::string("(answered: ") + settled.value("value", Json()).dump() + ")");
}

// A run's progress events as the page received them: all of `event` and of
// `file`, the first with status `first` at 0 %, then `middle` ones, the last
// "done" at 100 % with `done_message`; the percentage never goes back (the
// test's conversion does not reproject, the one case where it may).
void expect_progress_in_order(const Json& events, const std::string& event, const std::string& first,
                              const std::string& middle, const Json& file, const std::string& done_message) {
    ASSERT_TRUE(events.is_array()) << event;
    ASSERT_GE(events.size(), 2u) << events;
    int percent = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Json& e = events[i];
        SCOPED_TRACE(event + " #" + std::to_string(i) + ": " + e.dump());
        EXPECT_EQ(e["event"], event);
        EXPECT_EQ(e["payload"]["file"], file);
        const std::string want = i == 0 ? first : i + 1 == events.size() ? "done" : middle;
        EXPECT_EQ(e["payload"]["status"], want);
        EXPECT_GE(e["payload"]["percent"].get<int>(), percent);
        percent = e["payload"]["percent"].get<int>();
        EXPECT_TRUE(e["payload"]["message"].is_string());
    }
    EXPECT_EQ(events.front()["payload"]["percent"], 0);
    EXPECT_EQ(events.back()["payload"]["percent"], 100);
    EXPECT_EQ(events.back()["payload"]["message"], done_message);
}

// How many points of a COPC file carry each class code.
std::map<int, int> classes_of(const std::string& path) {
    std::map<int, int> counts;
    auto reader = copc::CopcReader::open(path);
    if (!reader) {
        ADD_FAILURE() << path << ": " << copc::describe_copc_error(reader.error());
        return counts;
    }
    auto points = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!points) {
        ADD_FAILURE() << path << ": " << copc::describe_copc_error(points.error());
        return counts;
    }
    las::Point p;
    for (;;) {
        auto more = points->next(p);
        if (!more) {
            ADD_FAILURE() << path << ": " << copc::describe_copc_error(more.error());
            break;
        }
        if (!*more) break;
        ++counts[p.classification];
    }
    return counts;
}

TEST_F(ShellEndToEnd, TheWindowMainOpensAtItsSizeAndKeepsItsMinimum) {
    GtkWindow* main = app_->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(gtk_window_get_title(main), "Tevo Desktop");
    int w = 0;
    int h = 0;
    pump_until([] { return false; }, 0.3);
    gtk_window_get_size(main, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 800);

    // The development page measures the window while it runs: shrink it only
    // once the page has reported, or the page may see the shrunk size.
    ASSERT_TRUE(wait_for_report("main", 90).is_object()) << "no report from the development page";
    gtk_window_resize(main, 500, 300);
    pump_until([] { return false; }, 0.5);
    gtk_window_get_size(main, &w, &h);
    EXPECT_GE(w, 800);
    EXPECT_GE(h, 600);
    gtk_window_resize(main, 1280, 800);
    pump_until([] { return false; }, 0.3);
}

TEST_F(ShellEndToEnd, TheDevelopmentPageDrivesTheCommandsAndTheShell) {
    const Json r = wait_for_report("main", 90);
    ASSERT_TRUE(r.is_object()) << "no report from the development page";
    std::ofstream(TEVO_BINARY_DIR "/tevo-desktop-e2e-report.json") << r.dump(1);
    ASSERT_FALSE(r.contains("crash")) << r["crash"];

    EXPECT_EQ(r["interface"], Json::parse(R"(["app","dialog","emit","emitTo","event","fs","image","invoke",
        "listen","menu","path","resources","tray","webview","window"])"));

    // get_file_serve_url and the ranges of the served file.
    ASSERT_EQ(r["url"]["ok"], true) << r["url"];
    const std::string url = r["url"]["value"];
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/[a-z]{24})"))) << url;
    EXPECT_EQ(r["urlAgain"]["value"], url);
    auto range_sum = [](size_t from, size_t to) {
        int sum = 0;
        for (size_t i = from; i <= to; ++i) sum += serve_byte(i);
        return sum;
    };
    EXPECT_EQ(r["rangeHead"]["value"], (Json{{"status", 206},
                                             {"contentRange", "bytes 0-99/4096"},
                                             {"length", 100},
                                             {"first", {serve_byte(0), serve_byte(1), serve_byte(2), serve_byte(3)}},
                                             {"sum", range_sum(0, 99)}}));
    EXPECT_EQ(r["rangeMiddle"]["value"]["contentRange"], "bytes 1000-1999/4096");
    EXPECT_EQ(r["rangeMiddle"]["value"]["sum"], range_sum(1000, 1999));
    EXPECT_EQ(error_of(r["urlWithoutPath"]),
              "invalid args `path` for command `get_file_serve_url`: command get_file_serve_url missing required key "
              "path");

    // The conversion's commands, on the generated LAS file.
    ASSERT_EQ(r["validateFile"]["ok"], true) << r["validateFile"];
    EXPECT_EQ(r["validateFile"]["value"],
              (Json{{"valid", true},
                    {"isCopc", false},
                    {"hasCrs", false},
                    {"epsgCode", nullptr},
                    {"pointCount", kPointCount},
                    {"pointFormat", 1},
                    {"fileSize", std::filesystem::file_size(params_["lasPath"].get<std::string>())},
                    {"message", "Warning: No CRS information found. Output may not display correctly."}}));
    EXPECT_EQ(r["validateEpsg"],
              (Json{{"ok", true}, {"value", {{"valid", true}, {"code", 4326}, {"name", "WGS 84"}}}}));
    EXPECT_EQ(r["convert"], (Json{{"ok", true}, {"value", params_["copcPath"]}}));
    expect_progress_in_order(r["conversionEvents"], "conversion-progress", "reading", "converting", params_["lasPath"],
                             "Saved to " + params_["copcPath"].get<std::string>());
    EXPECT_EQ(r["conversionStatusAtAnswer"], "done") << "the answer overtook the last event";
    EXPECT_EQ(r["cancelConversion"], (Json{{"ok", true}, {"value", nullptr}}));

    // The classification's commands, on the converted file; the model's pole
    // and wire lie on the file's grid, so both classes show up in the output.
    EXPECT_EQ(r["classify"], (Json{{"ok", true}, {"value", params_["classifiedPath"]}}));
    expect_progress_in_order(r["classificationEvents"], "classification-progress", "classifying", "classifying",
                             params_["copcPath"],
                             "Classification complete: " + params_["classifiedPath"].get<std::string>());
    EXPECT_EQ(r["classificationStatusAtAnswer"], "done") << "the answer overtook the last event";
    EXPECT_EQ(r["cancelClassification"], (Json{{"ok", true}, {"value", nullptr}}));
    const auto classes = classes_of(params_["classifiedPath"]);
    int total = 0;
    for (const auto& [code, count] : classes) {
        EXPECT_TRUE(code == 2 || code == 20 || code == 21) << "class " << code << " × " << count;
        total += count;
    }
    EXPECT_EQ(total, kPointCount);
    EXPECT_GT(classes.contains(20) ? classes.at(20) : 0, 0) << "no pole points";
    EXPECT_GT(classes.contains(21) ? classes.at(21) : 0, 0) << "no wire points";

    EXPECT_EQ(error_of(r["wrongCase"]), "Command Convert_file not found");
    EXPECT_EQ(error_of(r["ungrantedPlugin"]), "Command plugin:fs|write_file not found");
    EXPECT_EQ(error_of(r["notImplemented"]), "Command plugin:menu|new is not implemented by this shell");

    EXPECT_EQ(r["name"]["value"], "Tevo Desktop");
    EXPECT_EQ(r["version"]["value"], "0.1.0");
    EXPECT_EQ(r["identifier"]["value"], "com.zk.tevo-desktop");
    EXPECT_EQ(r["title"]["value"], "Tevo Desktop");
    EXPECT_EQ(r["innerSize"]["value"], (Json{{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(r["windows"]["value"][0], "main");
    EXPECT_EQ(r["join"]["value"], "/a/c");
    EXPECT_EQ(r["exists"]["value"], true);
    EXPECT_EQ(r["readText"]["value"], "alpha\nbeta\n");
    EXPECT_EQ(r["lines"], Json::parse(R"(["alpha","beta"])"));
    EXPECT_EQ(error_of(r["badArgs"]),
              "invalid args `path` for command `exists`: invalid type: integer `5`, expected a string");

    EXPECT_EQ(r["echo"], Json::parse(R"([{"event":"echo","payload":{"n":1}}])"));
    EXPECT_EQ(r["emitTo"], Json::parse(R"([{"event":"to-main","payload":1}])"));

    // alert, confirm and the plugin's ask and message came up as native
    // dialogs, in that order, and the answers reached the page.
    EXPECT_EQ(dialogs_, (std::vector<std::string>{"Hello from the development page", "Proceed?", "Ask?", "Note"}));
    EXPECT_EQ(r["alert"], "returned");
    EXPECT_EQ(r["confirm"], true);
    EXPECT_EQ(r["ask"]["value"], true);
    EXPECT_EQ(r["message"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["open"]["value"], params_["lasPath"]);

    // Frames other than the main frame are refused, whatever their origin.
    EXPECT_EQ(r["sandboxedFrame"], (Json{{"ok", false}, {"error", "Command plugin:app|name" + kRefused}}));
    EXPECT_EQ(r["sameOriginFrame"], (Json{{"ok", false}, {"error", "Command plugin:app|name" + kRefused}}));

    // A picture of the window for the record, once the page has drawn its log.
    pump_until([] { return false; }, 0.5);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(app_->window("main")));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (shot != nullptr) {
        gdk_pixbuf_save(shot, TEVO_BINARY_DIR "/tevo-desktop-e2e.png", "png", nullptr, nullptr);
        g_object_unref(shot);
    }
}

TEST_F(ShellEndToEnd, ASecondWindowIsRefused) {
    ASSERT_TRUE(app_->open_window({"second", "Second", "index.html?role=second", 400, 300, 0, 0}));
    const Json r = wait_for_report("second", 30);
    ASSERT_NO_FATAL_FAILURE(expect_refused(r));
    EXPECT_EQ(r["interface"], "object");
    gtk_widget_destroy(GTK_WIDGET(app_->window("second")));
}

TEST_F(ShellEndToEnd, APageOfAnotherOriginIsRefused) {
    WebKitWebView* view = app_->webview("main");
    // The navigation guard keeps the window on its origins...
    webkit_web_view_load_uri(view, "http://localhost:3000/index.html?role=guarded");
    pump_until([] { return false; }, 1.5);
    EXPECT_FALSE(server_->report("guarded").has_value());
    for (const auto& target : server_->requests()) EXPECT_EQ(target.find("role=guarded"), std::string::npos);

    // ...and without it, the calls of such a page are refused all the same.
    app_->set_navigation_guard(false);
    webkit_web_view_load_uri(view, "http://localhost:3000/index.html?role=foreign");
    const Json r = wait_for_report("foreign", 30);
    app_->set_navigation_guard(true);
    expect_refused(r);
}

}  // namespace
}  // namespace tevo
