/*
 * Test helpers for the classification runs. RecordingApp keeps progress payloads under a mutex.
 * StderrCapture swaps file descriptor 2 for a temporary file between construction and finish.
 * lines_with_prefix and like select and match log lines. write_scene_copc makes a first pass over
 * a synthetic scene to set the header bounds, then has ScenePoints stream the same points by index
 * to the COPC writer; scene_model turns the scene's model into JSON.
 */
#include "classify_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tevo/copc/writer.hpp"

namespace tevo::classify::testing {

void RecordingApp::emit(const std::string& event, const app::Json& payload) {
    // Events other than classification progress are dropped.
    if (event != "classification-progress") return;
    // on_event runs before the lock is taken, so the callback may call events() without
    // deadlocking on the non-recursive mutex.
    if (on_event) on_event(payload);
    std::lock_guard lock(mutex_);
    events_.push_back(payload);
}

std::vector<app::Json> RecordingApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<uint32_t> RecordingApp::percents() const {
    std::vector<uint32_t> out;
    // The loop reads from the copy that events() took under the lock, so concurrent emits do not
    // disturb it.
    for (const auto& e : events()) out.push_back(e["percent"].get<uint32_t>());
    return out;
}

StderrCapture::StderrCapture() {
    // The process id plus a per-process counter give each capture its own file, also when several
    // test processes run at once.
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("tevo_classify_stderr_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                .string();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Flushing first sends text already buffered for stderr to the real standard error, not into
    // the capture.
    std::fflush(stderr);
    // saved_ keeps a duplicate of the original descriptor 2 so that finish can restore it; after
    // dup2, fd can be closed because descriptor 2 now refers to the file.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
    // A second call, such as the destructor's after an explicit finish, returns an empty string
    // and changes nothing.
    if (done_) return {};
    done_ = true;
    // Text still buffered is flushed into the file before descriptor 2 is restored.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path_);
    return ss.str();
}

std::vector<std::string> lines_with_prefix(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

namespace {

// Backtracking matcher of t from index i against p from index j. numbers ends up holding only the
// '%' and '$' texts on the path that succeeds.
bool like_at(const std::string& t, size_t i, const std::string& p, size_t j, std::vector<std::string>* numbers) {
    if (j == p.size()) return i == t.size();
    const char c = p[j];
    if (c == '*') {
        // '*' tries every end point, shortest first, from matching nothing up to the rest of the
        // text.
        for (size_t k = i; k <= t.size(); ++k)
            if (like_at(t, k, p, j + 1, numbers)) return true;
        return false;
    }
    if (c == '%' || c == '$') {
        size_t k = i;
        // The number is greedy: an optional minus, then every digit. It is never shortened on
        // backtrack, so the pattern "%5" cannot match "15", and a lone "-" fails.
        if (k < t.size() && t[k] == '-') ++k;
        const size_t digits = k;
        while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
        if (k == digits) return false;
        // A '.' joins the number only if a digit follows, so "5." matches "%." with number "5".
        if (k + 1 < t.size() && t[k] == '.' && std::isdigit(static_cast<unsigned char>(t[k + 1]))) {
            const size_t frac = ++k;
            while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
            // '$' needs exactly two decimals: "1.50" matches, while "1.5", "1.500" and "1" do not.
            if (c == '$' && k - frac != 2) return false;
        } else if (c == '$') {
            return false;
        }
        const size_t before = numbers ? numbers->size() : 0;
        if (numbers) numbers->push_back(t.substr(i, k - i));
        if (like_at(t, k, p, j + 1, numbers)) return true;
        // The push is undone when the rest fails, so a failed branch leaves no stale number
        // behind.
        if (numbers) numbers->resize(before);
        return false;
    }
    return i < t.size() && t[i] == c && like_at(t, i + 1, p, j + 1, numbers);
}

}  // namespace

bool like(const std::string& text, const std::string& pattern, std::vector<std::string>* numbers) {
    // Cleared so that only this match's numbers remain.
    if (numbers) numbers->clear();
    return like_at(text, 0, pattern, 0, numbers);
}

namespace {

class ScenePoints final : public copc::PointSource {
public:
    // Holds a reference, so the scene must outlive the source.
    ScenePoints(const bench::scene::Scene& scene, uint64_t n) : scene_(scene), n_(n) {}
    bool next(las::Point& out) override {
        if (i_ == n_) return false;
        scene_.point(i_++, out);
        return true;
    }

private:
    const bench::scene::Scene& scene_;
    uint64_t n_;
    uint64_t i_ = 0;
};

}  // namespace

Expected<bench::scene::Scene, std::string> write_scene_copc(const bench::scene::SceneOptions& options,
                                                            const std::string& path) {
    auto scene = bench::scene::Scene::create(options);
    if (!scene) return unexpected(std::move(scene).error());
    las::Header header = scene->header();
    las::Point p;
    // The box starts at the first point: growing the header's zero box would
    // pin the root cube to the origin.
    if (options.points > 0) {
        scene->point(0, p);
        header.bounds.min = header.bounds.max = las::Vector3{p.x, p.y, p.z};
    }
    for (uint64_t i = 0; i < options.points; ++i) {
        scene->point(i, p);
        header.add_point(p);
    }
    // Stored coordinates round to the scale; half a step either way stays inside.
    const auto& tr = header.transforms;
    // Widened by one full scale step; for example, with scale 0.01 a minimum x of 100.004 becomes
    // 99.994.
    header.bounds.min = {header.bounds.min.x - tr.x.scale, header.bounds.min.y - tr.y.scale,
                         header.bounds.min.z - tr.z.scale};
    header.bounds.max = {header.bounds.max.x + tr.x.scale, header.bounds.max.y + tr.y.scale,
                         header.bounds.max.z + tr.z.scale};
    auto writer = copc::CopcWriter::create(path, header);
    // Each error is prefixed with the stage that failed.
    if (!writer) return unexpected("create: " + copc::describe_copc_error(writer.error()));
    ScenePoints source(*scene, options.points);
    auto written = writer->write(source, static_cast<int32_t>(options.points));
    if (!written) return unexpected("write: " + copc::describe_copc_error(written.error()));
    if (auto moved = writer->commit(); !moved) return unexpected("commit: " + copc::describe_copc_error(moved.error()));
    return scene;
}

app::Json scene_model(const bench::scene::Scene& scene, const std::string& in, const std::string& out) {
    auto model = scene.model_json();
    if (!model) return app::Json();
    // Round-tripping through text turns the model into app::Json; a missing model gives a
    // default-constructed Json instead.
    app::Json j = app::Json::parse(model->dump());
    j["inputPath"] = in;
    j["outputPath"] = out;
    return j;
}

}  // namespace tevo::classify::testing
