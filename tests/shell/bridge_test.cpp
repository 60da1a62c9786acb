// Calls as the page bridge delivers them to the whole application (the
// window shell with its plugins, the command handler, the file server): what
// the page may send must never reach a file other than the one it names.
// Needs a display; skips without one.
#include <gtk/gtk.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "run.hpp"
#include "support/oracle.hpp"
#include "tevo/shell/answer.hpp"

namespace tevo {
namespace {

namespace fs = std::filesystem;
using app::Json;

// The page's origin: the hosted client's place, on a port where nothing
// listens, so the window's own page load fails at once and sends nothing.
constexpr const char* kFrontend = "http://127.0.0.1:9/";
constexpr const char* kFrame = "http://127.0.0.1:9/index.html";

// Everything under a folder: regular files by size and a hash of their
// bytes, links by target, folders by name.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            out[rel] = "link -> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            out[rel] = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>{}(bytes));
        } else {
            out[rel] = "folder";
        }
    }
    return out;
}

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gtk_init_check(nullptr, nullptr)) {
            skip_reason_ = "no display (run under xvfb-run -a)";
            return;
        }
        shell::Config config = shell::build_config(false);
        config.frontend_url = kFrontend;
        auto context = app::generate_context_on_big_stack(std::move(config));
        ASSERT_TRUE(context && *context);
        auto built = app::application_builder().build(std::move(**context));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built).release();  // kept to the end of the process, as in the product
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_NE(app_, nullptr);
    }

    // Sends one call as the main frame of the window "main" and waits for its
    // answer; nullopt when none came in time (a dialog left open is closed).
    static std::optional<app::CommandResult> call(const std::string& command, const std::string& args_text,
                                                  double seconds = 60, const std::string& frame = kFrame) {
        auto answer = std::make_shared<std::optional<app::CommandResult>>();
        app_->call("main", frame, true, command, args_text, [answer](app::CommandResult r) {
            // Answers may come from any thread; the main loop reads them.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* pair =
                        static_cast<std::pair<std::shared_ptr<std::optional<app::CommandResult>>, app::CommandResult>*>(
                            data);
                    *pair->first = std::move(pair->second);
                    return G_SOURCE_REMOVE;
                },
                new std::pair(answer, std::move(r)),
                [](gpointer data) {
                    delete static_cast<
                        std::pair<std::shared_ptr<std::optional<app::CommandResult>>, app::CommandResult>*>(data);
                });
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!answer->has_value()) close_dialogs();
        return *answer;
    }

    static void close_dialogs() {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next)
            if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
        g_list_free(toplevels);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    static inline std::string skip_reason_;
    static inline shell::App* app_ = nullptr;
};

// The files a table row works on, made fresh for each row in a folder of its
// own; `elsewhere` is a folder beside it for the targets of links.
struct Files {
    std::string dir;
    std::string elsewhere;
    std::string victim;    // a file of the user's that no call may touch
    std::string las;       // a LAS file the conversion reads
    std::string copc;      // a COPC file the classification reads
    std::string out_copc;  // a free output name

    explicit Files(const std::string& root) {
        dir = root + "/work";
        elsewhere = root + "/elsewhere";
        fs::create_directories(dir);
        fs::create_directories(elsewhere);
        victim = dir + "/victim.txt";
        std::ofstream(victim, std::ios::binary) << "the user's own words\n";
        las = dir + "/input.las";
        fs::copy_file(TEVO_SHARED_DIR "/fixtures/laz-perf/point10.las", las);
        copc = dir + "/input.copc.laz";
        fs::copy_file(TEVO_SHARED_DIR "/fixtures/pdal/1.2-with-color.copc.laz", copc);
        out_copc = dir + "/out.copc.laz";
    }
};

// A classification model over `in` writing `out`, with no features.
Json model(const std::string& in, const std::string& out) {
    const Json none = Json::array();
    return Json{{"inputPath", in},
                {"outputPath", out},
                {"poles", none},
                {"primaryWires", none},
                {"secondaryWires", none},
                {"telecomWires", none},
                {"underbuiltWires", none},
                {"guyWires", none},
                {"serviceWires", none},
                {"crossarms", none},
                {"classes", Json{{"poles", 15},
                                 {"primaryWires", 14},
                                 {"secondaryWires", 20},
                                 {"telecomWires", 21},
                                 {"underbuiltWires", 22},
                                 {"guyWires", 23},
                                 {"serviceWires", 24},
                                 {"crossarms", 16}}}};
}

// The refusal of a path holding NUL, as the argument decoding words it; the
// value is shown with its NUL written as \0.
std::string nul_refusal(const std::string& key, const std::string& command, std::string value) {
    for (size_t at = value.find('\0'); at != std::string::npos; at = value.find('\0', at)) value.replace(at, 1, "\\0");
    return "invalid args `" + key + "` for command `" + command + "`: invalid value: string \"" + value +
           "\", expected a path without NUL characters";
}

// Every command that takes a path, called with arguments it must refuse
// before it writes anything (a path holding NUL, an output path that names
// the input): the answer is the refusal, and the files of the row (and the
// targets of its links) are as they were, with nothing new beside them.
TEST_F(Bridge, PathArgumentsThatNameNoFileOrTheWrongOneAreRefusedAndTouchNothing) {
    const std::string nul = std::string(1, '\0');
    struct Case {
        std::string command;  // as the page names it
        std::function<Json(const Files&)> args;
        std::function<std::string(const Files&)> refusal;  // the expected rejection text
        std::function<void(const Files&)> setup = {};      // links and the like, before the call
    };
    // A path argument `key` of `command` (its bare name in the text) whose
    // value is `value(files)`.
    auto nul_case = [](std::string command, std::string key, std::function<std::string(const Files&)> value,
                       std::function<Json(const Files&, const std::string&)> wrap = {}) {
        const std::string bare = command.substr(command.find('|') == std::string::npos ? 0 : command.find('|') + 1);
        if (!wrap) wrap = [key](const Files&, const std::string& v) { return Json{{key, v}}; };
        return Case{command, [value, wrap](const Files& f) { return wrap(f, value(f)); },
                    [bare, key, value](const Files& f) { return nul_refusal(key, bare, value(f)); }};
    };
    std::vector<Case> cases = {
        // The seven commands.
        nul_case(
            "convert_file", "outputPath", [&](const Files& f) { return f.victim + nul + ".copc.laz"; },
            [](const Files& f, const std::string& v) {
                return Json{{"inputPath", f.las}, {"outputPath", v}};
            }),
        nul_case("convert_file", "inputPath", [&](const Files& f) { return f.las + nul + ".x"; }),
        nul_case("cancel_conversion", "inputPath", [&](const Files& f) { return f.las + nul + ".x"; }),
        nul_case("validate_file", "path", [&](const Files& f) { return f.las + nul + ".x"; }),
        nul_case(
            "classify_from_model", "input", [&](const Files& f) { return f.victim + nul + ".copc.laz"; },
            [](const Files& f, const std::string& v) {
                return Json{{"input", model(f.copc, v)}};
            }),
        nul_case(
            "classify_from_model", "input", [&](const Files& f) { return f.copc + nul + ".x"; },
            [](const Files& f, const std::string& v) {
                return Json{{"input", model(v, f.out_copc)}};
            }),
        nul_case("cancel_classification", "inputPath", [&](const Files& f) { return f.copc + nul + ".x"; }),
        nul_case("get_file_serve_url", "path", [&](const Files& f) { return f.victim + nul + ".x"; }),
        // The file-system plugin.
        nul_case("plugin:fs|exists", "path", [&](const Files& f) { return f.victim + nul + ".x"; }),
        nul_case("plugin:fs|mkdir", "path", [&](const Files& f) { return f.dir + "/made" + nul + "/x"; }),
        nul_case(
            "plugin:fs|mkdir", "path", [&](const Files& f) { return f.dir + "/a/b" + nul + "/x"; },
            [](const Files&, const std::string& v) {
                return Json{{"path", v}, {"options", Json{{"recursive", true}}}};
            }),
        nul_case("plugin:fs|read_dir", "path", [&](const Files& f) { return f.dir + nul + "/x"; }),
        nul_case("plugin:fs|read_file", "path", [&](const Files& f) { return f.victim + nul + ".x"; }),
        nul_case("plugin:fs|read_text_file", "path", [&](const Files& f) { return f.victim + nul + ".x"; }),
        nul_case("plugin:fs|read_text_file_lines", "path", [&](const Files& f) { return f.victim + nul + ".x"; }),
        // Dialogs (refused before a dialog shows) and images.
        nul_case("plugin:dialog|open", "defaultPath", [&](const Files& f) { return f.victim + nul + ".x"; }),
        nul_case("plugin:dialog|save", "defaultPath", [&](const Files& f) { return f.victim + nul + ".x"; }),
        nul_case("plugin:image|from_path", "path", [&](const Files& f) { return f.victim + nul + ".x"; }),
        // Paths: nothing is opened, but a path with NUL is no path.
        nul_case(
            "plugin:path|join", "paths", [&](const Files& f) { return f.dir + nul; },
            [](const Files&, const std::string& v) {
                return Json{{"paths", {"/a", v}}};
            }),
        nul_case(
            "plugin:path|resolve", "paths", [&](const Files& f) { return f.dir + nul; },
            [](const Files&, const std::string& v) {
                return Json{{"paths", {v}}};
            }),
        nul_case("plugin:path|normalize", "path", [&](const Files& f) { return f.victim + nul; }),
        nul_case("plugin:path|basename", "path", [&](const Files& f) { return f.victim + nul; }),
        nul_case("plugin:path|dirname", "path", [&](const Files& f) { return f.victim + nul; }),
        nul_case("plugin:path|extname", "path", [&](const Files& f) { return f.victim + nul; }),
        nul_case("plugin:path|is_absolute", "path", [&](const Files& f) { return f.victim + nul; }),
        nul_case(
            "plugin:path|resolve_directory", "path", [&](const Files&) { return "x" + nul; },
            [](const Files&, const std::string& v) {
                return Json{{"directory", "Temp"}, {"path", v}};
            }),
    };
    // An output path that reaches the run's own input: its text, another
    // spelling of it, a symbolic or a hard link to it.
    enum class Reach { Same, Spelling, SymbolicLink, HardLink };
    auto output_case = [](std::string command, Reach reach) {
        const bool convert = command == "convert_file";
        auto input = [convert](const Files& f) { return convert ? f.las : f.copc; };
        auto output = [input, reach](const Files& f) {
            switch (reach) {
                case Reach::Same: return input(f);
                case Reach::Spelling: return f.dir + "/./" + fs::path(input(f)).filename().string();
                case Reach::SymbolicLink: return f.dir + "/link.copc.laz";
                case Reach::HardLink: return f.dir + "/hard.copc.laz";
            }
            return input(f);
        };
        Case c{command,
               [=](const Files& f) {
                   return convert ? Json{{"inputPath", input(f)}, {"outputPath", output(f)}}
                                  : Json{{"input", model(input(f), output(f))}};
               },
               [output](const Files& f) { return "Output path names the input file: " + output(f); }};
        if (reach == Reach::SymbolicLink) c.setup = [=](const Files& f) { fs::create_symlink(input(f), output(f)); };
        if (reach == Reach::HardLink) c.setup = [=](const Files& f) { fs::create_hard_link(input(f), output(f)); };
        return c;
    };
    for (const char* command : {"convert_file", "classify_from_model"})
        for (Reach reach : {Reach::Same, Reach::Spelling, Reach::SymbolicLink, Reach::HardLink})
            cases.push_back(output_case(command, reach));
    const std::string root = testing::scratch_dir("shell_bridge_paths_" + std::to_string(::getpid()));
    int row = 0;
    for (const auto& c : cases) {
        const std::string row_root = root + "/" + std::to_string(row++);
        const Files files(row_root);
        if (c.setup) c.setup(files);
        const Json args = c.args(files);
        SCOPED_TRACE(c.command + " " + args.dump(-1, ' ', false, Json::error_handler_t::replace));
        const auto before = snapshot(row_root);
        const auto answer = call(c.command, args.dump());
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_FALSE(answer->has_value()) << "answered " << answer->value().dump();
        if (!answer->has_value()) {
            EXPECT_EQ(answer->error(), c.refusal(files));
        }
        EXPECT_EQ(snapshot(row_root), before);
    }
    fs::remove_all(root);
}

// A page's JSON.stringify writes a string that lost half of a surrogate pair
// as "\ud800": no JSON. The call is refused in the words of the argument
// decoding, under the key that holds it, whichever kind of command it is.
TEST_F(Bridge, ArgumentTextThatIsNotJsonIsRefusedAsAnArgumentFault) {
    struct Case {
        std::string command;
        std::string args_text;
        std::string refusal_start;
    };
    const std::string fault =
        "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
        "U+DC00..U+DFFF";
    const Case cases[] = {
        {"validate_file", R"({"path":"/tmp/a\ud800.las"})", "invalid args `path` for command `validate_file`: "},
        {"classify_from_model", R"({"input":{"inputPath":"/in\ud800.copc.laz"}})",
         "invalid args `input` for command `classify_from_model`: "},
        {"plugin:fs|read_text_file", R"({"path":"\ud800"})", "invalid args `path` for command `read_text_file`: "},
        {"plugin:path|join", R"({"paths":["a","\ud800"]})", "invalid args `paths` for command `join`: "},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.command, c.args_text);
        ASSERT_TRUE(answer.has_value()) << c.command;
        ASSERT_FALSE(answer->has_value()) << c.command;
        EXPECT_TRUE(answer->error().starts_with(c.refusal_start + "parse error at line 1, column ")) << answer->error();
        EXPECT_NE(answer->error().find(fault), std::string::npos) << answer->error();
    }
}

// Arguments nested deeper than any command takes would overflow the stack of
// whatever copies or prints them; they are refused while the text is parsed,
// before any command, plugin or event sees them.
TEST_F(Bridge, DeeplyNestedArgumentsAreRefusedUnderTheKeyThatHoldsThem) {
    const size_t depth = 105'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string too_deep = "recursion limit exceeded: arrays and objects nested more than 128 deep";
    struct Case {
        std::string command;
        std::string args_text;
        std::string refusal;
    };
    const Case cases[] = {
        {"validate_epsg", R"({"code":4326,"x":)" + deep + "}",
         "invalid args `x` for command `validate_epsg`: " + too_deep},
        {"get_file_serve_url", R"({"path":"/tmp/a","x":)" + deep + "}",
         "invalid args `x` for command `get_file_serve_url`: " + too_deep},
        {"plugin:event|emit", R"({"event":"e","payload":)" + deep + "}",
         "invalid args `payload` for command `emit`: " + too_deep},
        {"plugin:path|join", R"({"paths":["a"],"x":)" + deep + "}", "invalid args `x` for command `join`: " + too_deep},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.command, c.args_text);
        ASSERT_TRUE(answer.has_value()) << c.command;
        ASSERT_FALSE(answer->has_value()) << c.command;
        EXPECT_EQ(answer->error(), c.refusal);
    }
}

// Arguments with very many keys decode in time linear in their length: a
// call with 400,000 extra keys is answered as one without them. Looked up one
// by one, the keys took minutes; the call's own wait is the bound.
TEST_F(Bridge, ArgumentsWithManyKeysAreAnsweredAsWithout) {
    std::string text = "{";
    for (int i = 0; i < 400'000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
    text += R"("code":4326})";
    const auto answer = call("validate_epsg", text, 120);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(answer->value(), Json::parse(R"({"valid":true,"code":4326,"name":"WGS 84"})"));
}

// A release build grants the development server nothing: a page on the local
// machine at its port gets every call refused, the hosted client's page none.
TEST_F(Bridge, ReleaseBuildsRefuseTheDevelopmentServer) {
    const std::string dev_frame = shell::build_config(false).dev_url + "index.html";
    struct Case {
        std::string frame;
        std::string command;
        std::string args_text;
        bool allowed;
    };
    const Case cases[] = {
        {dev_frame, "validate_epsg", R"({"code":4326})", false},
        {dev_frame, "plugin:fs|exists", R"({"path":"/"})", false},
        {dev_frame, "plugin:app|name", "{}", false},
        {kFrame, "validate_epsg", R"({"code":4326})", true},
        {kFrame, "plugin:fs|exists", R"({"path":"/"})", true},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.command, c.args_text, 60, c.frame);
        ASSERT_TRUE(answer.has_value()) << c.frame << " " << c.command;
        if (c.allowed) {
            EXPECT_TRUE(answer->has_value()) << c.frame << " " << c.command;
        } else {
            ASSERT_FALSE(answer->has_value()) << c.frame << " " << c.command;
            EXPECT_EQ(answer->error(), "Command " + c.command + " not allowed by ACL");
        }
    }
}

// Resident memory of this process, in bytes.
uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The page's file reads take regular files of at most 16 MiB: a device
// without end, a FIFO without writer or a larger file gets a clear refusal at
// once, and the process keeps its memory.
TEST_F(Bridge, FileReadsRefuseWhatIsNoRegularFileOrTooLarge) {
    const std::string dir = testing::scratch_dir("shell_bridge_reads_" + std::to_string(::getpid()));
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const uint64_t bound = 16u << 20;
    const std::string at_bound = dir + "/at-bound.txt", above = dir + "/above.bin";
    std::ofstream(at_bound, std::ios::binary) << std::string(bound, 'a');
    std::ofstream(above, std::ios::binary).put('\0');
    fs::resize_file(above, bound + 1);  // sparse: no newline in it

    struct Case {
        std::string command;
        std::string path;
        std::string refusal;  // empty: answered
    };
    auto not_regular = [](const std::string& p) { return "failed to read " + p + ": not a regular file"; };
    const std::string too_large = "failed to read " + above + ": larger than the 16 MiB the page may read at once";
    const Case cases[] = {
        {"read_file", "/dev/zero", not_regular("/dev/zero")},
        {"read_text_file", "/dev/zero", not_regular("/dev/zero")},
        {"read_file", "/dev/urandom", not_regular("/dev/urandom")},
        {"read_text_file_lines", "/dev/zero", not_regular("/dev/zero")},
        {"read_file", fifo, not_regular(fifo)},
        {"read_text_file", fifo, not_regular(fifo)},
        {"read_text_file_lines", fifo, not_regular(fifo)},
        {"read_file", dir, not_regular(dir)},
        {"read_file", above, too_large},
        {"read_text_file", above, too_large},
        {"read_text_file", at_bound, ""},
    };
    const uint64_t before = resident_bytes();
    for (const auto& c : cases) {
        // A read that blocks on a FIFO or runs on through /dev/zero never answers: the call's own wait is the
        // bound, as a one-second check would fail only on a loaded machine.
        const auto answer = call("plugin:fs|" + c.command, Json{{"path", c.path}}.dump(), 5);
        ASSERT_TRUE(answer.has_value()) << c.command << " " << c.path << ": no answer";
        if (c.refusal.empty()) {
            ASSERT_TRUE(answer->has_value()) << answer->error();
            EXPECT_EQ(answer->value().get_ref<const std::string&>().size(), bound);
        } else {
            ASSERT_FALSE(answer->has_value()) << c.command << " " << c.path;
            EXPECT_EQ(answer->error(), c.refusal);
        }
    }
    EXPECT_LT(resident_bytes(), before + (256u << 20));

    // A line reader streams a file of any size, but not one endless line.
    const auto rid = call("plugin:fs|read_text_file_lines", Json{{"path", above}}.dump());
    ASSERT_TRUE(rid && rid->has_value());
    const auto line = call("plugin:fs|read_text_file_lines_next", Json{{"rid", rid->value()}}.dump());
    ASSERT_TRUE(line && !line->has_value());
    EXPECT_EQ(line->error(), "failed to read " + above + ": a line longer than 16 MiB");
    fs::remove_all(dir);
}

// Calls whose answers are collected as they come, from whichever thread
// answers them; the main loop turns while the test waits.
class Answers {
public:
    shell::Reply reply() {
        return [this](app::CommandResult r) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(r));
            changed_.notify_all();
        };
    }
    // Waits until `count` answers came in all (the call's own wait bounds it,
    // as in `call`); false when they did not.
    bool wait_for(size_t count, double seconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock lock(mutex_);
        while (results_.size() < count && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        }
        return results_.size() >= count;
    }
    std::vector<app::CommandResult> take() {
        std::lock_guard lock(mutex_);
        return std::move(results_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<app::CommandResult> results_;
};

// Many calls in flight on one line reader, each served on a thread of its
// own: every line comes exactly once and whole, then the end once, and every
// call after the end finds the reader released. The calls go in rounds of a
// fixed number in flight, so a slow machine only takes longer.
TEST_F(Bridge, ConcurrentCallsOnOneLineReaderEachTakeTheNextLine) {
    const std::string dir = testing::scratch_dir("shell_bridge_lines_" + std::to_string(::getpid()));
    const std::string path = dir + "/lines.txt";
    constexpr int kLines = 3000;
    auto line_text = [](int i) {
        return "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x');
    };
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < kLines; ++i) out << line_text(i) << (i % 3 == 0 ? "\r\n" : "\n");
    }
    for (const int in_flight : {2, 64}) {
        SCOPED_TRACE(std::to_string(in_flight) + " calls in flight");
        const auto rid = call("plugin:fs|read_text_file_lines", Json{{"path", path}}.dump());
        ASSERT_TRUE(rid && rid->has_value());
        const std::string next_args = Json{{"rid", rid->value()}}.dump();
        const std::string released = "resource id " + rid->value().dump() + " is invalid";

        std::multiset<std::string> lines;
        int ends = 0, after_end = 0;
        while (ends == 0) {
            Answers answers;
            for (int i = 0; i < in_flight; ++i)
                app_->call("main", kFrame, true, "plugin:fs|read_text_file_lines_next", next_args, answers.reply());
            ASSERT_TRUE(answers.wait_for(static_cast<size_t>(in_flight))) << "no answer";
            for (auto& a : answers.take()) {
                if (!a) {
                    EXPECT_EQ(a.error(), released);
                    ++after_end;
                } else if (a->at("done") == true) {
                    EXPECT_TRUE(a->at("line").is_null()) << a->dump();
                    ++ends;
                } else {
                    lines.insert(a->at("line").get<std::string>());
                }
            }
        }
        EXPECT_EQ(ends, 1);
        EXPECT_LT(after_end, in_flight);
        std::multiset<std::string> expected;
        for (int i = 0; i < kLines; ++i) expected.insert(line_text(i));
        EXPECT_TRUE(lines == expected) << lines.size() << " lines of " << kLines << " came back as written";
    }
    fs::remove_all(dir);
}

// The page's whole-file reads are served a few at a time, each holding its
// place until its answer has left: calls beyond them wait their turn, and
// every one is answered whole in the end. The answers are held back here
// until the check is done, so the count does not depend on the machine's
// speed.
TEST_F(Bridge, WholeFileReadsInFlightAreBoundedAndEachIsAnsweredWhole) {
    const std::string dir = testing::scratch_dir("shell_bridge_read_places_" + std::to_string(::getpid()));
    const std::string path = dir + "/bytes.bin";
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << bytes;
    std::string as_numbers = "[";
    for (size_t i = 0; i < bytes.size(); ++i)
        as_numbers += (i == 0 ? "" : ",") + std::to_string(static_cast<unsigned char>(bytes[i]));
    as_numbers += "]";

    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
    std::vector<app::CommandResult> results;
    auto held_reply = [&](app::CommandResult r) {
        std::unique_lock lock(mutex);
        ++arrived;
        results.push_back(std::move(r));
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    auto wait_until = [&](auto done, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock lock(mutex);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            changed.wait_for(lock, std::chrono::milliseconds(5));
        return done();
    };

    constexpr int kCalls = 3 * shell::kPageReadsAtOnce;
    for (int i = 0; i < kCalls; ++i) {
        const char* command = i % 2 == 0 ? "plugin:fs|read_file" : "plugin:fs|read_text_file";
        app_->call("main", kFrame, true, command, Json{{"path", path}}.dump(), held_reply);
    }
    ASSERT_TRUE(wait_until([&] { return arrived >= shell::kPageReadsAtOnce; }, 120));
    // None beyond the places may come however long it is given; a short look
    // can only miss a fault, never fail sound code.
    wait_until([&] { return arrived > shell::kPageReadsAtOnce; }, 0.3);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(arrived, shell::kPageReadsAtOnce);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(wait_until([&] { return arrived == kCalls; }, 120));
    std::lock_guard lock(mutex);
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
        if (r->is_binary()) {
            EXPECT_TRUE(shell::answer_text(*r) == as_numbers);
        } else {
            EXPECT_TRUE(r->get_ref<const std::string&>() == bytes);
        }
    }
    fs::remove_all(dir);
}

// Image commands run off the main thread, many at once: a picture above the
// pixel bound is refused from its header with a clear error, without the
// memory of its pixels; one within it decodes. Every answer comes from
// another thread than the one that delivers the calls.
TEST_F(Bridge, ImagesAreDecodedOffTheMainThreadAndTooManyPixelsAreRefused) {
    const std::string dir = testing::scratch_dir("shell_bridge_images_" + std::to_string(::getpid()));
    // The header of a PNG of 12000 x 12000 RGB pixels, and a whole PNG of 2 x 1.
    auto crc32 = [](const std::string& bytes) {
        std::uint32_t crc = 0xffffffffu;
        for (unsigned char c : bytes) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be(static_cast<std::uint32_t>(data.size())) + type + data + be(crc32(type + data));
    };
    const std::string big = std::string("\x89PNG\r\n\x1a\n", 8) +
                            chunk("IHDR", be(12000) + be(12000) + std::string("\x08\x02\x00\x00\x00", 5)) +
                            chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
    const std::string big_path = dir + "/big.png";
    std::ofstream(big_path, std::ios::binary) << big;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 1);
    gdk_pixbuf_fill(pixbuf, 0x10203040);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (dir + "/small.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    Json big_bytes = Json::array();
    for (unsigned char c : big) big_bytes.push_back(c);

    const auto main_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, app::CommandResult>> answers;
    auto record = [&](app::CommandResult r) {
        std::lock_guard lock(mutex);
        answers.emplace_back(std::this_thread::get_id(), std::move(r));
    };
    auto wait_for = [&](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (answers.size() >= count || std::chrono::steady_clock::now() > deadline) return answers.size();
            }
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const std::string refusal = " 12000x12000 pixels, more than the 16777216 an image may have";

    const uint64_t before = resident_bytes();
    constexpr int kEach = 16;
    for (int i = 0; i < kEach; ++i) {
        app_->call("main", kFrame, true, "plugin:image|from_path", Json{{"path", big_path}}.dump(), record);
        app_->call("main", kFrame, true, "plugin:image|from_bytes", Json{{"bytes", big_bytes}}.dump(), record);
    }
    ASSERT_EQ(wait_for(2 * kEach), size_t{2 * kEach});
    EXPECT_LT(resident_bytes(), before + (256u << 20));
    for (const auto& [thread, r] : answers) {
        EXPECT_NE(thread, main_thread);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error() == "failed to decode the image " + big_path + ":" + refusal ||
                    r.error() == "failed to decode the image bytes:" + refusal)
            << r.error();
    }

    answers.clear();
    app_->call("main", kFrame, true, "plugin:image|from_path", Json{{"path", dir + "/small.png"}}.dump(), record);
    ASSERT_EQ(wait_for(1), 1u);
    ASSERT_TRUE(answers[0].second) << answers[0].second.error();
    const Json rid = *answers[0].second;
    app_->call("main", kFrame, true, "plugin:image|size", Json{{"rid", rid}}.dump(), record);
    ASSERT_EQ(wait_for(2), 2u);
    app_->call("main", kFrame, true, "plugin:image|rgba", Json{{"rid", rid}}.dump(), record);
    ASSERT_EQ(wait_for(3), 3u);
    for (const auto& [thread, r] : answers) EXPECT_NE(thread, main_thread);
    ASSERT_TRUE(answers[1].second && answers[2].second);
    EXPECT_EQ(*answers[1].second, (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(shell::answer_text(*answers[2].second), "[16,32,48,255,16,32,48,255]");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tevo
