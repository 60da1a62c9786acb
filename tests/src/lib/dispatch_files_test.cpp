// The commands, called as the window calls them (dispatch_command), and the
// files they are given: an output path that names the input, what is at the
// temporary file's path, inputs that are not regular files, and what a run
// that is refused, fills the disk or is cancelled leaves at its output path.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "src/commands/convert/test_las.hpp"
#include "support/oracle.hpp"
#include "tevo/app/dispatch.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/reader.hpp"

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
    Json input = Json::object();
    input["inputPath"] = in;
    input["outputPath"] = out;
    for (const char* list : {"poles", "primaryWires", "secondaryWires", "telecomWires", "underbuiltWires", "guyWires",
                             "serviceWires", "crossarms"})
        input[list] = Json::array();
    Json classes = Json::object();
    for (const char* key : {"poles", "primaryWires", "secondaryWires", "telecomWires", "underbuiltWires", "guyWires",
                            "serviceWires", "crossarms"})
        classes[key] = 1;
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

// A LAS file of `n` points spread over a 1 km square (all at one height when
// `flat`), with EPSG 32610's WKT unless `crs` is false.
std::string las_input(const std::string& dir, const std::string& name, uint64_t n, uint8_t format = 6,
                      bool crs = true, bool flat = false) {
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

// An output path that reaches the input, by its own text, another spelling,
// a symbolic or a hard link, is refused before anything is written; the
// input and its folder stay as they were.
TEST(CommandFiles, AnOutputPathNamingTheInputIsRefused) {
    const std::string dir = testing::scratch_dir("dispatch_output_is_input");
    const std::string las = las_input(dir, "in.las", 2000);
    const std::string copc = dir + "/in.copc.laz";
    convert_or_fail(las, copc);

    struct Command {
        const char* name;
        std::string input;
        std::function<Json(const std::string&, const std::string&)> args;
    };
    const Command commands[] = {
        {"convert_file", las, [](const std::string& in, const std::string& out) { return convert_args(in, out); }},
        {"classify_from_model", copc, classify_args},
    };
    for (const Command& c : commands) {
        const std::string name = fs::path(c.input).filename().string();
        const std::string symbolic = dir + "/" + std::string(c.name) + "-link.copc.laz";
        const std::string hard = dir + "/" + std::string(c.name) + "-hard.copc.laz";
        fs::create_symlink(c.input, symbolic);
        fs::create_hard_link(c.input, hard);
        for (const std::string& output : {c.input, dir + "/./" + name, symbolic, hard}) {
            const auto bytes = bytes_of(c.input);
            const auto names = names_in(dir);
            const Call call = invoke(c.name, c.args(c.input, output));
            EXPECT_EQ(call.text(), "Output path names the input file: " + output) << c.name;
            EXPECT_TRUE(bytes_of(c.input) == bytes) << c.name << " " << output;
            EXPECT_EQ(names_in(dir), names) << c.name << " " << output;
        }
    }
}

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

// Whatever is at the temporary file's path (a file, a symbolic or hard link
// to another file, a link to nothing) is replaced, never written through: the
// file it names keeps its bytes, and a missing one is not created.
TEST(CommandFiles, TheTemporaryFileReplacesWhatIsAtItsPath) {
    enum class At { File, SymbolicLink, HardLink, BrokenLink };
    const std::vector<uint8_t> victim_bytes(70000, 0x3C);
    const Json paths[] = {Json{{"sourceEpsg", 32610}}, Json{{"sourceEpsg", 32610}, {"targetEpsg", 32611}}};
    for (const Json& crs : paths) {
        for (At at : {At::File, At::SymbolicLink, At::HardLink, At::BrokenLink}) {
            SCOPED_TRACE(crs.dump() + " " + std::to_string(static_cast<int>(at)));
            const std::string dir = testing::scratch_dir("dispatch_temp_path");
            const std::string in = las_input(dir, "in.las", 3000);
            const std::string out = dir + "/out.copc.laz";
            const std::string temp = dir + "/out.copc.tmp.laz";
            const std::string victim = dir + "/victim.bin";
            if (at != At::BrokenLink) write_bytes(victim, victim_bytes);
            if (at == At::File) write_bytes(temp, victim_bytes);
            if (at == At::SymbolicLink || at == At::BrokenLink) fs::create_symlink(victim, temp);
            if (at == At::HardLink) fs::create_hard_link(victim, temp);

            const Call call = invoke("convert_file", convert_args(in, out, crs));
            EXPECT_EQ(call.text(), "ok");
            EXPECT_EQ(points_in(out), 3000u);
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
            if (at == At::BrokenLink) {
                EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.las", "out.copc.laz"}));
            } else {
                EXPECT_TRUE(bytes_of(victim) == victim_bytes);
                EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.las", "out.copc.laz", "victim.bin"}));
            }
        }
    }
}

}  // namespace
}  // namespace tevo::app
