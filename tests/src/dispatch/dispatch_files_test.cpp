// The commands, called as the window calls them (dispatch_command), and the
// files they are given: inputs that are not regular files, what is at the
// temporary file's path, and what a run that is refused, fills the disk or is
// cancelled leaves at its output path. (An output path that names the input
// is refused in the bridge's table of path arguments, tests/shell.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "src/commands/convert/test_las.hpp"
#include "support/full_disk.hpp"
#include "support/oracle.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/dispatch/dispatch.hpp"

namespace tevo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every event's payload; `on_event` runs on the sending thread first.
class RecordingApp final : public AppHandle {
public:
    std::function<void(const Json&)> on_event;
    void emit(const std::string&, const Json& payload) override {
        if (on_event) on_event(payload);
        std::lock_guard lock(mutex_);
        events_.push_back(payload);
    }
    std::vector<Json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Json> events_;
};

struct Call {
    std::optional<CommandResult> answer;  // none: no answer within the patience
    std::vector<Json> events;
    // The error text, "ok" for an answer that is not an error, "no answer".
    std::string text() const {
        if (!answer) return "no answer";
        return *answer ? "ok" : answer->error();
    }
};

// Calls `command` through the dispatcher and waits up to `patience` for its
// answer. Without one by then, `unblock` runs (so that a call held by the
// operating system can end) and the call counts as unanswered.
Call invoke(const std::string& command, const Json& args, std::function<void(const Json&)> on_event = {},
            std::chrono::seconds patience = 120s, std::function<void()> unblock = {}) {
    auto app = std::make_shared<RecordingApp>();
    app->on_event = std::move(on_event);
    struct Slot {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<CommandResult> answer;
    };
    auto slot = std::make_shared<Slot>();
    Call call;
    {
        Runtime runtime;
        dispatch_command(app, runtime, command, args, [slot](CommandResult r) {
            std::lock_guard lock(slot->mutex);
            slot->answer = std::move(r);
            slot->answered.notify_all();
        });
        std::unique_lock lock(slot->mutex);
        if (slot->answered.wait_for(lock, patience, [&] { return slot->answer.has_value(); })) {
            call.answer = std::move(slot->answer);
        } else if (unblock) {
            lock.unlock();
            unblock();
        }
    }
    call.events = app->events();
    return call;
}

Json convert_args(const std::string& in, const std::string& out, Json crs = nullptr) {
    return Json{{"inputPath", in}, {"outputPath", out}, {"crs", std::move(crs)}};
}

// A classification of `in` into `out` with an empty model.
Json classify_args(const std::string& in, const std::string& out) {
    Json input = Json{{"inputPath", in}, {"outputPath", out}};
    Json classes = Json::object();
    for (const char* list : {"poles", "primaryWires", "secondaryWires", "telecomWires", "underbuiltWires", "guyWires",
                             "serviceWires", "crossarms"}) {
        input[list] = Json::array();
        classes[list] = 1;
    }
    input["classes"] = classes;
    return Json{{"input", input}};
}

std::vector<uint8_t> bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Descriptors this process holds on files of `dir`, unlinked ones included.
size_t open_files_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

// A LAS file of `n` points spread over a 1 km square (all at one height when
// `flat`), with EPSG 32610's WKT unless `crs` is false.
std::string las_input(const std::string& dir, const std::string& name, uint64_t n, uint8_t format = 6, bool crs = true,
                      bool flat = false) {
    const std::string path = dir + "/" + name;
    std::vector<las::Vlr> vlrs;
    if (crs) vlrs.push_back(testing::wkt_record(testing::epsg_wkt(32610)));
    auto spread = [flat](uint64_t i) {
        const uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ULL;
        return las::Vector3{500000 + static_cast<double>(h % 100000) / 100.0,
                            4000000 + static_cast<double>((h >> 20) % 100000) / 100.0,
                            flat ? 12.5 : static_cast<double>((h >> 40) % 3000) / 100.0};
    };
    auto s = testing::write_las(path, format, n, std::move(vlrs), spread);
    EXPECT_TRUE(s) << s.error();
    return path;
}

// Converts `in` to `out`, for the inputs and earlier outputs of a test.
void convert_or_fail(const std::string& in, const std::string& out) {
    const Call made = invoke("convert_file", convert_args(in, out));
    ASSERT_EQ(made.text(), "ok") << in;
}

uint64_t points_in(const std::string& copc) {
    auto reader = copc::CopcReader::open(copc);
    return reader ? reader->header().number_of_points : 0;
}

// ---------------------------------------------------------------------------

// A FIFO holds open() until someone writes to it; a device or a folder has
// no points either. Each input that is not a regular file is refused at
// once with the command's own text (a folder passes convert_file's
// existence check and fails in the run, as it always did).
TEST(CommandFiles, AnInputThatIsNotARegularFileIsRefusedWithoutWaiting) {
    const std::string dir = testing::scratch_dir("dispatch_not_regular");
    const std::string fifo = dir + "/pipe.copc.laz";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.copc.laz";
    fs::create_directory(folder);
    // Lets a reader held in open() go on: it then reads an empty stream.
    auto release_fifo = [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    const std::string not_regular = io::kNotRegularFile;
    const std::string is_folder = io::os_error_text(EISDIR);
    struct Row {
        const char* command;
        std::string path;
        std::string answer;
    };
    const Row rows[] = {
        {"convert_file", fifo, "Failed to open input file: " + not_regular},
        {"convert_file", "/dev/null", "Failed to open input file: " + not_regular},
        {"convert_file", folder, "Failed to open input file: " + is_folder},
        {"validate_file", fifo, "Invalid file: " + not_regular},
        {"validate_file", "/dev/null", "Invalid file: " + not_regular},
        {"validate_file", folder, "Invalid file: " + is_folder},
        {"classify_from_model", fifo, "Failed to open COPC file: " + not_regular},
        {"classify_from_model", "/dev/null", "Failed to open COPC file: " + not_regular},
        {"classify_from_model", folder, "Failed to open COPC file: " + is_folder},
    };
    for (const Row& r : rows) {
        const std::string command = r.command;
        Json args = command == "convert_file"    ? convert_args(r.path, dir + "/out.copc.laz")
                    : command == "validate_file" ? Json{{"path", r.path}}
                                                 : classify_args(r.path, dir + "/out.copc.laz");
        const Call call = invoke(command, args, {}, 10s, release_fifo);
        EXPECT_EQ(call.text(), r.answer) << command << " " << r.path;
        if (command == "convert_file") {
            ASSERT_FALSE(call.events.empty());
            EXPECT_EQ(call.events.front()["status"], "reading") << r.path;
        }
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder.copc.laz", "pipe.copc.laz"}));
}

// A rewrite or reprojection writes its temporary file under a name of its
// own: whatever is at the name beside the output that it once used (a file,
// a symbolic or hard link to another file, a link to nothing, the input
// itself) stays as it was, and nothing of the run is left.
TEST(CommandFiles, TheTemporaryFileTouchesNothingThatWasThere) {
    enum class At { File, SymbolicLink, HardLink, BrokenLink, Input };
    const std::vector<uint8_t> victim_bytes(70000, 0x3C);
    const Json paths[] = {Json{{"sourceEpsg", 32610}}, Json{{"sourceEpsg", 32610}, {"targetEpsg", 32611}}};
    for (const Json& crs : paths) {
        for (At at : {At::File, At::SymbolicLink, At::HardLink, At::BrokenLink, At::Input}) {
            SCOPED_TRACE(crs.dump() + " " + std::to_string(static_cast<int>(at)));
            const std::string dir = testing::scratch_dir("dispatch_temp_path");
            const std::string out = dir + "/out.copc.laz";
            const std::string old_temp = dir + "/out.copc.tmp.laz";
            const std::string in = at == At::Input ? las_input(dir, "out.copc.tmp.laz", 3000) : las_input(dir, "in.las", 3000);
            const std::string victim = dir + "/victim.bin";
            if (at != At::BrokenLink && at != At::Input) write_bytes(victim, victim_bytes);
            if (at == At::File) write_bytes(old_temp, victim_bytes);
            if (at == At::SymbolicLink || at == At::BrokenLink) fs::create_symlink(victim, old_temp);
            if (at == At::HardLink) fs::create_hard_link(victim, old_temp);
            const auto input_bytes = bytes_of(in);
            const auto old_temp_bytes = bytes_of(old_temp);
            auto names = names_in(dir);
            names.push_back("out.copc.laz");
            std::sort(names.begin(), names.end());

            const Call call = invoke("convert_file", convert_args(in, out, crs));
            EXPECT_EQ(call.text(), "ok");
            EXPECT_EQ(points_in(out), 3000u);
            EXPECT_EQ(names_in(dir), names);
            EXPECT_TRUE(bytes_of(in) == input_bytes);
            EXPECT_TRUE(bytes_of(old_temp) == old_temp_bytes);
            if (at == At::SymbolicLink || at == At::BrokenLink) {
                EXPECT_EQ(fs::read_symlink(old_temp), victim);
            }
            if (at != At::BrokenLink && at != At::Input) {
                EXPECT_TRUE(bytes_of(victim) == victim_bytes);
            }
            EXPECT_EQ(open_files_in(dir), 0u);
        }
    }
}

// Inputs whose refusal is known before the output is complete: the output
// path keeps its earlier file byte for byte (or stays free), and nothing
// else is left in the folder.
TEST(CommandFiles, ARefusedRunLeavesTheOutputPathAsItWas) {
    const std::string dir = testing::scratch_dir("dispatch_refused_runs");
    const std::string out = dir + "/keep.copc.laz";
    const std::string sources = testing::scratch_dir("dispatch_refused_runs_sources");
    const std::string good = las_input(sources, "good.las", 1000);
    struct Row {
        const char* name;
        std::string input;
        Json crs;
        std::string answer;  // its start
    };
    const Row rows[] = {
        {"point format 0", las_input(sources, "f0.las", 1000, 0), nullptr,
         "Failed to create output file: invalid point format: point format 0"},
        {"point format 0 after a rewrite", las_input(sources, "f0.las", 1000, 0), Json{{"sourceEpsg", 32610}},
         "Failed to create output file: invalid point format: point format 0"},
        {"flat box", las_input(sources, "flat.las", 1000, 6, true, true), nullptr,
         "Failed to create output file: the bounds in the passed in header is not normal: "},
        {"no coordinate system", las_input(sources, "nocrs.las", 1000, 6, false), nullptr,
         "Failed to create output file: The header does not contain any CRS VLRs"},
    };
    for (bool earlier : {true, false}) {
        fs::remove(out);
        if (earlier) convert_or_fail(good, out);
        const auto kept = bytes_of(out);
        const auto names = names_in(dir);
        for (const Row& r : rows) {
            const Call call = invoke("convert_file", convert_args(r.input, out, r.crs));
            EXPECT_EQ(call.text().rfind(r.answer, 0), 0u) << r.name << ": " << call.text();
            EXPECT_EQ(fs::exists(out), earlier) << r.name;
            EXPECT_TRUE(bytes_of(out) == kept) << r.name;
            EXPECT_EQ(names_in(dir), names) << r.name;
        }
    }
}

// An output path the COPC write would refuse is refused before the run
// makes any file, whatever the coordinate-system options ask for: the files
// at the output path and beside it (among them the names a temporary file
// was once given), and what their links name, keep their bytes, and nothing
// is added to the folder.
TEST(CommandFiles, AnOutputPathTheWriteWouldRefuseIsRefusedBeforeAnyFile) {
    const std::string sources = testing::scratch_dir("dispatch_refused_output_sources");
    const std::string in = las_input(sources, "in.las", 2000);
    const std::string dir = testing::scratch_dir("dispatch_refused_output");
    const std::string wrong_extension = "Failed to create output file: "
                                        "The extension of the file to write does not match .copc.laz";
    write_bytes(dir + "/survey.laz", std::vector<uint8_t>(300, 1));
    write_bytes(dir + "/survey.tmp.laz", std::vector<uint8_t>(300, 2));
    write_bytes(dir + "/notes", std::vector<uint8_t>(300, 3));
    write_bytes(dir + "/notes.tmp.laz", std::vector<uint8_t>(300, 4));
    write_bytes(dir + "/victim.bin", std::vector<uint8_t>(300, 5));
    fs::create_symlink(dir + "/victim.bin", dir + "/linked.tmp.laz");
    fs::create_directory(dir + "/folder.copc.laz");
    struct Row {
        std::string output;
        std::string answer;
    };
    const Row rows[] = {
        {dir + "/survey.laz", wrong_extension},
        {dir + "/notes", wrong_extension},
        {dir + "/linked", wrong_extension},
        {dir + "/folder.copc.laz", "Failed to create output file: " + io::os_error_text(EISDIR)},
    };
    const Json options[] = {nullptr, Json{{"sourceEpsg", 32610}}, Json{{"sourceEpsg", 32610}, {"targetEpsg", 32611}}};
    const auto names = names_in(dir);
    // The folder's files by content (a folder's content is its being one).
    auto contents_of = [&](const std::string& name) {
        const std::string path = dir + "/" + name;
        return fs::is_directory(path) ? std::vector<uint8_t>{'/'} : bytes_of(path);
    };
    std::vector<std::vector<uint8_t>> contents;
    for (const auto& name : names) contents.push_back(contents_of(name));
    for (const Row& r : rows) {
        for (const Json& crs : options) {
            const Call call = invoke("convert_file", convert_args(in, r.output, crs));
            EXPECT_EQ(call.text(), r.answer) << r.output << " " << crs.dump();
            // Only the command's first and final events: no pass ran.
            EXPECT_EQ(call.events.size(), 2u) << r.output << " " << crs.dump();
            EXPECT_EQ(names_in(dir), names);
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_TRUE(contents_of(names[i]) == contents[i]) << names[i];
        }
    }
}

// Two runs that write one output are never under way at once, whichever
// commands they are: the second, called while the first is running, is
// refused without a file of its own, and the first writes its output.
TEST(CommandFiles, ASecondRunOnARunningOutputIsRefused) {
    const std::string sources = testing::scratch_dir("dispatch_busy_output_sources");
    const std::string las = las_input(sources, "in.las", 3000);
    const std::string copc = sources + "/in.copc.laz";
    convert_or_fail(las, copc);
    const std::string dir = testing::scratch_dir("dispatch_busy_output");
    const std::string out = dir + "/shared.copc.laz";
    // Another spelling of the same output.
    const std::string other_spelling = dir + "/./sub/../shared.copc.laz";
    convert_or_fail(las_input(sources, "small.las", 500), out);

    auto args_for = [&](const std::string& command, const std::string& output) {
        return command == "convert_file" ? convert_args(las, output) : classify_args(copc, output);
    };
    const std::pair<const char*, const char*> pairs[] = {
        {"convert_file", "classify_from_model"},
        {"classify_from_model", "convert_file"},
        {"classify_from_model", "classify_from_model"},
        {"convert_file", "convert_file"},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        const auto kept = bytes_of(out);
        std::optional<Call> refused;
        std::vector<std::string> names_while_refused;
        const Call made = invoke(first, args_for(first, out), [&](const Json& e) {
            // An event the run sends from its worker, while it holds the output.
            const std::string status = e["status"];
            if (refused || (status != "converting" && status != "classifying")) return;
            const auto names = names_in(dir);
            refused = invoke(second, args_for(second, other_spelling));
            EXPECT_TRUE(bytes_of(out) == kept);
            EXPECT_EQ(names_in(dir), names);
        });
        EXPECT_EQ(made.text(), "ok");
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text(), "Output file is already being written by another run: " + other_spelling);
        EXPECT_EQ(points_in(out), 3000u);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"shared.copc.laz"});
    }
}

// An output name of the longest legal length works on every road of a
// conversion (straight, rewrite, reprojection) and for a classification:
// the names the run makes from it for its own files are cut to fit.
TEST(CommandFiles, AnOutputNameOfTheLongestLegalLengthWorksOnEveryRoad) {
    const std::string sources = testing::scratch_dir("dispatch_long_name_sources");
    const std::string las = las_input(sources, "in.las", 3000);
    const std::string copc = sources + "/in.copc.laz";
    convert_or_fail(las, copc);
    const std::string dir = testing::scratch_dir("dispatch_long_name");
    std::string accents;
    while (accents.size() < 246) accents += "\xC3\xA9";
    struct Row {
        const char* road;
        const char* command;
        Json crs;
    };
    const Row rows[] = {
        {"straight", "convert_file", nullptr},
        {"rewrite", "convert_file", Json{{"sourceEpsg", 32610}}},
        {"reprojection", "convert_file", Json{{"sourceEpsg", 32610}, {"targetEpsg", 32611}}},
        {"classification", "classify_from_model", nullptr},
    };
    for (const std::string& stem : {std::string(246, 'n'), accents}) {
        const std::string name = stem + ".copc.laz";
        ASSERT_EQ(name.size(), 255u);
        const std::string out = dir + "/" + name;
        for (const Row& r : rows) {
            fs::remove(out);
            const std::string command = r.command;
            const Call call = invoke(command, command == "convert_file" ? convert_args(las, out, r.crs)
                                                                        : classify_args(copc, out));
            EXPECT_EQ(call.text(), "ok") << r.road;
            EXPECT_EQ(points_in(out), 3000u) << r.road;
            EXPECT_EQ(names_in(dir), std::vector<std::string>{name}) << r.road;
        }
        fs::remove(out);
    }
}

// A replaced output keeps the permission bits of the file it replaces; a new
// one gets the usual bits (0666 less the umask).
TEST(CommandFiles, AReplacedOutputKeepsItsPermissionBits) {
    const std::string sources = testing::scratch_dir("dispatch_modes_sources");
    const std::string las = las_input(sources, "in.las", 1000);
    const std::string copc = sources + "/in.copc.laz";
    convert_or_fail(las, copc);
    const std::string dir = testing::scratch_dir("dispatch_modes");
    const std::string out = dir + "/out.copc.laz";
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    auto mode_of = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    for (const char* command : {"convert_file", "classify_from_model"}) {
        for (int mode : {-1, 0600, 0640, 0604, 0755}) {
            SCOPED_TRACE(std::string(command) + " " + std::to_string(mode));
            fs::remove(out);
            if (mode >= 0) {
                write_bytes(out, {1, 2, 3});
                ASSERT_EQ(::chmod(out.c_str(), static_cast<mode_t>(mode)), 0);
            }
            const Call call = invoke(command, std::string(command) == "convert_file" ? convert_args(las, out)
                                                                                     : classify_args(copc, out));
            ASSERT_EQ(call.text(), "ok");
            EXPECT_EQ(mode_of(out), mode >= 0 ? mode : static_cast<int>(0666 & ~umask_now));
        }
    }
}

// GPS times that are not finite take no part in the COPC info's GPS range,
// and with none finite the range is 0, 0.
TEST(CommandFiles, TheGpsRangeOfTheOutputHoldsOnlyFiniteTimes) {
    const std::string dir = testing::scratch_dir("dispatch_gps_range");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::vector<double> times;  // given to the points in turn
        double min, max;
    };
    const Row rows[] = {
        {{nan}, 0, 0},
        {{nan, 12.5, nan, 3.25}, 3.25, 12.5},
        {{std::numeric_limits<double>::infinity(), nan}, 0, 0},
    };
    for (const Row& r : rows) {
        const std::string in = dir + "/in.las";
        const std::string out = dir + "/in.copc.laz";
        fs::remove(in);
        fs::remove(out);
        {
            auto w = las::Writer::create(in, testing::file_header(6, {testing::wkt_record(testing::epsg_wkt(32610))}));
            ASSERT_TRUE(w) << w.error();
            for (uint32_t i = 0; i < 2000; ++i) {
                las::Point p = testing::point_for(6, 500000 + i % 97, 4000000 + i % 89, i % 13, i);
                p.gps_time = r.times[i % r.times.size()];
                ASSERT_TRUE(w->write_point(p));
            }
            ASSERT_TRUE(w->close());
        }
        const Call call = invoke("convert_file", Json{{"inputPath", in}});
        ASSERT_EQ(call.text(), "ok");
        auto reader = copc::CopcReader::open(out);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->info().gpstime_minimum, r.min);
        EXPECT_EQ(reader->info().gpstime_maximum, r.max);
    }
}

// Cancels at ten moments drawn at random over the events of a run, and one
// as the last point reaches the writer (close then still has every node to
// compress and must stop). A cancelled run leaves the earlier output byte for
// byte and nothing else; a cancel after the run's last look at its flag lets
// it finish with a complete file.
TEST(CommandFiles, ACancelledRunLeavesTheOutputPathAsItWas) {
    constexpr uint64_t kPoints = 200000;
    const std::string dir = testing::scratch_dir("dispatch_cancelled_runs");
    const std::string sources = testing::scratch_dir("dispatch_cancelled_runs_sources");
    const std::string in = las_input(sources, "in.las", kPoints);
    const std::string out = dir + "/keep.copc.laz";
    const Call reference = invoke("convert_file", convert_args(in, out));
    ASSERT_EQ(reference.text(), "ok");
    auto kept = bytes_of(out);
    const auto names = names_in(dir);
    const size_t events = reference.events.size();
    size_t last_point = 0;
    for (size_t i = 0; i < events; ++i)
        if (reference.events[i]["message"] == "Writing COPC..." && reference.events[i]["pointsProcessed"] == kPoints)
            last_point = i + 1;
    ASSERT_GT(last_point, 0u);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<size_t> moments{last_point};
    for (int i = 0; i < 10; ++i) moments.push_back(std::uniform_int_distribution<size_t>(1, events)(rng));
    for (size_t moment : moments) {
        size_t seen = 0;
        const Call call = invoke("convert_file", convert_args(in, out), [&](const Json&) {
            if (++seen == moment) (void)default_commands().cancel_conversion(nullptr, Json{{"inputPath", in}});
        });
        if (moment == last_point || call.text() != "ok") {
            EXPECT_EQ(call.text(), "Conversion cancelled") << "event " << moment << " of " << events;
            EXPECT_TRUE(bytes_of(out) == kept) << "event " << moment;
        } else {
            EXPECT_EQ(points_in(out), kPoints) << "event " << moment;
            kept = bytes_of(out);  // the output of this run is the one to keep from now on
        }
        EXPECT_EQ(names_in(dir), names) << "event " << moment;
        EXPECT_EQ(open_files_in(dir), 0u) << "event " << moment;
    }
}

// The disk fills up (a file-size limit in a child process) while the output
// is written: in the COPC write of a conversion, in the temporary file of a
// rewrite, and in a classification's write. Each run fails with the system's
// text and leaves the earlier output byte for byte, and nothing else.
TEST(CommandFiles, ARunThatFillsTheDiskLeavesTheOutputPathAsItWas) {
    const std::string dir = testing::scratch_dir("dispatch_full_disk");
    const std::string sources = testing::scratch_dir("dispatch_full_disk_sources");
    const std::string in = las_input(sources, "in.las", 100000);
    const std::string copc = sources + "/in.copc.laz";
    convert_or_fail(in, copc);
    const std::string out = dir + "/keep.copc.laz";
    convert_or_fail(las_input(sources, "small.las", 500), out);
    const auto kept = bytes_of(out);
    const auto names = names_in(dir);

    struct Row {
        const char* command;
        Json args;
        std::string answer;  // its start
    };
    const Row rows[] = {
        {"convert_file", convert_args(in, out), "Conversion failed: "},
        {"convert_file", convert_args(in, out, Json{{"sourceEpsg", 32610}}), "Failed to "},
        {"classify_from_model", classify_args(copc, out), "Classification write failed: "},
    };
    for (const Row& r : rows) {
        const auto run = testing::run_with_file_size_limit(256 << 10, [&](std::string& message) {
            message = invoke(r.command, r.args).text();
            return 0;
        });
        EXPECT_EQ(run.exit_code, 0);
        const std::string& text = run.message;
        EXPECT_EQ(text.rfind(r.answer, 0), 0u) << r.command << ": " << text;
        EXPECT_NE(text.find(io::os_error_text(EFBIG)), std::string::npos) << text;
        EXPECT_TRUE(bytes_of(out) == kept) << r.command << " " << r.args.dump();
        EXPECT_EQ(names_in(dir), names) << r.command;
    }
}

}  // namespace
}  // namespace tevo::app
