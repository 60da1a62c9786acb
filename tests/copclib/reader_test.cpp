// CopcReader::open and CopcReader::query_points on small files made here:
// hand-built record layouts for the opening rules, files of our own writer for
// point iteration.
#include "tevo/copc/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "copc_test_util.hpp"
#include "support/hierarchy_pages.hpp"
#include "support/oracle.hpp"
#include "tevo/copc/writer.hpp"

namespace tevo::copc {
namespace {

using namespace tevo::copc::test;
using Ids = std::vector<VoxelKey>;

// Each test gets its own scratch directory named after it, so files from different tests never
// overwrite each other; `name` picks the file inside it.
std::string path_in(const std::string& test, const std::string& name = "in.copc.laz") {
    return testing::scratch_dir("copc_reader_" + test) + "/" + name;
}

// Resizing pads the serialized info with zeros up to `size`, or cuts it short when `size` is
// smaller; the opening tests use this to probe how many bytes the reader needs.
las::Vlr info_vlr(const CopcInfo& info, size_t size = 160, const std::string& user = "copc") {
    las::Vlr v = info.to_vlr();
    v.user_id = user;
    v.data.resize(size, 0);
    return v;
}

// The LASzip record of a format-6 COPC file, laid out by hand.
las::Vlr laszip_vlr(const std::string& user = "laszip encoded") {
    // Fields follow the LASzip record order: compressor, coder, version major and minor, revision,
    // options, chunk size, two signed counts, item count, then one item as type, size and version.
    // The item size of 30 is the length of a format-6 point record.
    std::vector<uint8_t> d;
    bytes::append<uint16_t>(d, 3);
    bytes::append<uint16_t>(d, 0);
    bytes::append<uint8_t>(d, 2);
    bytes::append<uint8_t>(d, 2);
    bytes::append<uint16_t>(d, 0);
    bytes::append<uint32_t>(d, 0);
    bytes::append<uint32_t>(d, 0xFFFFFFFFu);
    bytes::append<int64_t>(d, -1);
    bytes::append<int64_t>(d, -1);
    bytes::append<uint16_t>(d, 1);
    for (uint16_t v : {10, 30, 3}) bytes::append<uint16_t>(d, v);
    // The opening tests find this record through the LASzip record id 22204 and the given user id;
    // `user` lets them vary its letter case.
    return vlr(user, 22204, d);
}

// The record data is just the 32-byte entries back to back, so the data length is 32 ×
// entries.size(). Record id 1000 under user "copc" is the COPC hierarchy record.
las::Vlr hierarchy_vlr(const std::vector<Entry>& entries, const std::string& user = "copc") {
    std::vector<uint8_t> d;
    for (const Entry& e : entries) e.append_to(d);
    return vlr(user, 1000, d, "EPT Hierarchy");
}

// Centre 4 and halfsize 4 make the root cube span 0 to 8 on each axis, the same box the header in
// `build` uses. At spacing 1.0, each level halves the spacing: 1, 0.5, 0.25, 0.125 for levels 0 to
// 3.
CopcInfo cube_info(uint64_t hier_size) {
    CopcInfo i;
    i.center_x = i.center_y = i.center_z = 4;
    i.halfsize = 4;
    i.spacing = 1.0;
    i.root_hier_size = hier_size;
    return i;
}

// A LAS file with the given records and `middle` bytes between the VLRs and
// the EVLRs. Returns where the middle bytes start.
struct Layout {
    // Records written through the header and placed before the point data.
    std::vector<las::Vlr> vlrs;
    // Extended records appended after `middle`; `build` patches the 1.4 header fields that locate
    // them.
    std::vector<las::Vlr> evlrs;
    // Eight 0xFF bytes by default, so a pointer into this area must skip them; `paged_file` and
    // the cycle test place their child pages at middle + 8.
    std::vector<uint8_t> middle = std::vector<uint8_t>(8, 0xFF);
    las::Version version{1, 4};
    // Bytes written after the standard header fields, which the reader must hand back as header
    // padding.
    std::vector<uint8_t> header_padding;
};

// The header is written first and read back, so its VLRs and padding are laid out by the LAS
// writer. `middle` and the EVLRs are then appended by hand, which lets the tests place arbitrary
// bytes and records exactly where they want them.
uint64_t build(const std::string& path, const Layout& l) {
    las::Header h = make_header(6, 0, box(0, 0, 0, 8, 8, 8), false);
    h.version = l.version;
    h.point_format.is_compressed = true;
    h.vlrs = l.vlrs;
    h.padding = l.header_padding;
    {
        auto f = io::FileWriter::create(path);
        EXPECT_TRUE(f);
        EXPECT_TRUE(h.write_to(*f));
    }
    std::vector<uint8_t> bytes = read_file(path);
    // The file length right after the header and VLRs is where the middle bytes start; callers use
    // it to find the first EVLR at middle + middle.size().
    const uint64_t middle = bytes.size();
    bytes.insert(bytes.end(), l.middle.begin(), l.middle.end());
    const uint64_t evlr_start = bytes.size();
    for (const las::Vlr& e : l.evlrs) {
        auto b = e.to_bytes(true);
        EXPECT_TRUE(b);
        bytes.insert(bytes.end(), b->begin(), b->end());
    }
    // Offsets 235 and 243 are the LAS 1.4 fields for the start of the first EVLR and the EVLR
    // count. A LAS 1.2 header has neither, which is why the 1.2 case puts every record among the
    // VLRs.
    if (l.version >= las::Version{1, 4}) {
        // With no EVLRs the start stays 0. A start of 0 with a count of 1 is the combination
        // `EvlrsNeedBothStartAndCount` produces by hand.
        bytes::store<uint64_t>(bytes.data() + 235, l.evlrs.empty() ? 0 : evlr_start);
        bytes::store<uint32_t>(bytes.data() + 243, static_cast<uint32_t>(l.evlrs.size()));
    }
    write_file(path, bytes);
    return middle;
}

Layout minimal(const std::vector<Entry>& entries) {
    Layout l;
    // root_hier_size is set to exactly the page length, 32 bytes per entry. The info record comes
    // first and the LASzip record second, which is the order the malformed cases index into.
    l.vlrs = {info_vlr(cube_info(Entry::kSize * entries.size())), laszip_vlr()};
    l.evlrs = {hierarchy_vlr(entries)};
    return l;
}

// Collapses the result to one string: "opened" on success, otherwise the debug form of the error.
// Expectations can then compare whole messages or their prefixes.
std::string open_error(const std::string& path) {
    auto r = CopcReader::open(path);
    return r ? "opened" : debug_copc_error(r.error());
}

// ---------------------------------------------------------------------------
// Opening

TEST(CopcReaderOpen, RefusesWhatIsNotALasFile) {
    const std::string path = path_in("not_las");
    // Three bytes are shorter than the header, so the read fails before any field can be checked;
    // the next file is long enough to reach the signature check.
    write_file(path, {'L', 'A', 'S'});
    EXPECT_EQ(open_error(path), "LasError(\"failed to fill whole buffer\")");
    write_file(path, {'P', 'K', 3, 4, 20, 0, 0, 0});
    EXPECT_EQ(open_error(path), "LasError(\"the file signature is not 'LASF': [80, 75, 3, 4]\")");
    // A file that does not exist reports an Io kind carrying the operating system's text, not a
    // LAS error.
    auto r = CopcReader::open(path + ".missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(CopcReaderOpen, FindsItsRecordsInAnyLetterCaseAndLocation) {
    const Entry root{VoxelKey::root(), 700, 10, 5};
    const std::string path = path_in("records");
    {
        Layout l;
        // The user ids "COPC", "LASzip encoded" and "Copc" differ from the lower-case ones only in
        // letter case and must still match.
        l.vlrs = {info_vlr(cube_info(32), 160, "COPC"), laszip_vlr("LASzip encoded")};
        l.evlrs = {hierarchy_vlr({root}, "Copc")};
        build(path, l);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r) << open_error(path);
        EXPECT_EQ(r->hierarchy().size(), 1u);
        EXPECT_EQ(r->laz_vlr().items.size(), 1u);
        EXPECT_EQ(r->info().halfsize, 4);
        // A file built here starts at byte 0 of its own file, so the base offset is zero.
        EXPECT_EQ(r->base_offset(), 0u);
    }
    {
        // The last matching record wins, an EVLR over a VLR.
        Layout l = minimal({root});
        // The same info record appears twice, once among the VLRs with halfsize 4 and once as an
        // EVLR with 99. Opening must take the EVLR, the later of the two.
        CopcInfo later = cube_info(32);
        later.halfsize = 99;
        l.evlrs.push_back(info_vlr(later));
        build(path, l);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->info().halfsize, 99);
    }
    {
        // LAS 1.2 keeps everything in VLRs.
        Layout l;
        // With version 1.2 `build` skips the EVLR fields, so the hierarchy record has to sit among
        // the VLRs to be found.
        l.version = {1, 2};
        l.vlrs = {info_vlr(cube_info(32)), laszip_vlr(), hierarchy_vlr({root})};
        build(path, l);
        EXPECT_EQ(open_error(path), "opened");
    }
}

TEST(CopcReaderOpen, MissingOrMalformedRecords) {
    const Entry root{VoxelKey::root(), 700, 10, 5};
    struct Case {
        const char* name;
        Layout layout;
        std::string expected;
    };
    Layout none;
    Layout info_only;
    info_only.vlrs = {info_vlr(cube_info(32))};
    Layout no_laszip = minimal({root});
    no_laszip.vlrs.pop_back();
    Layout short_info = minimal({root});
    // 71 bytes is one short of what the reader consumes from the info record; the 72-byte case
    // below shows the padded tail past that is not needed.
    short_info.vlrs[0] = info_vlr(cube_info(32), 71);
    Layout exact_info = minimal({root});
    exact_info.vlrs[0] = info_vlr(cube_info(32), 72);
    Layout bad_laszip = minimal({root});
    // A three-byte LASzip record placed before a well-formed one in the EVLRs: the malformed
    // record fails opening even though a good one follows.
    bad_laszip.vlrs[1] = vlr("laszip encoded", 22204, {3, 0, 2});
    bad_laszip.evlrs.push_back(laszip_vlr());
    Layout long_root = minimal({root});
    // The info record claims a 64-byte root page, two entries, while the hierarchy record holds
    // one 32-byte entry, so reading the page runs out of bytes.
    long_root.vlrs[0] = info_vlr(cube_info(64));
    long_root.vlrs.pop_back();  // the hierarchy is reported before the LASzip record
    Layout other_ids = minimal({root});
    // Record id 2 under user "copc" is not the info record, so the info is reported missing, not
    // malformed.
    other_ids.vlrs[0].record_id = 2;
    // The cases run in order and share one file path, each rebuilt from scratch. `expected` is
    // matched as a prefix because some errors carry detail text after their kind name.
    const Case cases[] = {
        {"none", none, "CopcInfoVlrNotFound"},
        {"info only", info_only, "EptHierarchyVlrNotFound"},
        {"no laszip", no_laszip, "LasZipVlrNotFound"},
        {"info of 71 bytes", short_info, "Io(\"failed to fill whole buffer\")"},
        {"info of 72 bytes", exact_info, "opened"},
        {"malformed laszip before a good one", bad_laszip, "LasZipError"},
        {"root page longer than its record", long_root, "Io(\"failed to fill whole buffer\")"},
        {"info under another record id", other_ids, "CopcInfoVlrNotFound"},
    };
    for (const Case& c : cases) {
        const std::string path = path_in("malformed");
        build(path, c.layout);
        const std::string got = open_error(path);
        // Only the first expected.size() characters are compared, so an error such as LasZipError
        // passes whatever its message adds.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    }
}

TEST(CopcReaderOpen, EvlrsNeedBothStartAndCount) {
    const std::string path = path_in("evlr_start");
    build(path, minimal({{VoxelKey::root(), 700, 10, 5}}));
    std::vector<uint8_t> bytes = read_file(path);
    // Zeroing the EVLR start while the count stays 1 hides the hierarchy record, which exists only
    // as an EVLR here.
    bytes::store<uint64_t>(bytes.data() + 235, 0);
    write_file(path, bytes);
    EXPECT_EQ(open_error(path), "EptHierarchyVlrNotFound");
}

TEST(CopcReaderOpen, HugeRecordLengthsFailWithoutReservingMemory) {
    const std::string path = path_in("huge_evlr");
    const uint64_t middle = build(path, minimal({{VoxelKey::root(), 700, 10, 5}}));
    std::vector<uint8_t> bytes = read_file(path);
    // The first EVLR starts after the 8 middle bytes; its record length field sits 20 bytes into
    // the 60-byte EVLR header. A length of 2^62 must fail as a short read rather than by reserving
    // that much memory.
    bytes::store<uint64_t>(bytes.data() + middle + 8 + 20, uint64_t{1} << 62);
    write_file(path, bytes);
    EXPECT_EQ(open_error(path), "LasError(\"failed to fill whole buffer\")");
    // The record length goes back to its real 32, while the EVLR count becomes far larger than the
    // records present; the reader must still fail cleanly on a short read.
    bytes::store<uint32_t>(bytes.data() + 243, 0xBDC0FFEE);  // and a garbage count
    bytes::store<uint64_t>(bytes.data() + middle + 8 + 20, 32);
    write_file(path, bytes);
    EXPECT_EQ(open_error(path), "LasError(\"failed to fill whole buffer\")");
}

TEST(CopcReaderOpen, HeaderSizeAndVlrPadding) {
    const Entry root{VoxelKey::root(), 700, 10, 5};
    const std::string path = path_in("padding");
    {
        Layout l = minimal({root});
        // Five bytes after the standard header fields; the reader must return them as header
        // padding and find no VLR padding.
        l.header_padding = {1, 2, 3, 4, 5};
        build(path, l);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r) << open_error(path);
        EXPECT_EQ(r->header().padding, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_TRUE(r->header().vlr_padding.empty());
    }
    build(path, minimal({root}));
    const std::vector<uint8_t> original = read_file(path);
    {
        // A header size below the standard: the records follow the standard
        // fields, while the position count starts at the smaller size and
        // finds a gap that is read as VLR padding.
        std::vector<uint8_t> bytes = original;
        // Offset 94 is the header-size field. Claiming 370 bytes, five fewer than written, leaves
        // a 5-byte gap between the counted end of the header and the records that the reader keeps
        // as VLR padding.
        bytes::store<uint16_t>(bytes.data() + 94, 370);
        write_file(path, bytes);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r) << open_error(path);
        EXPECT_EQ(r->header().vlr_padding.size(), 5u);
    }
    {
        std::vector<uint8_t> bytes = original;
        // Offset 96 holds the offset to the point data; one byte less makes it point inside the
        // last VLR.
        const uint32_t offset = bytes::load<uint32_t>(bytes.data() + 96);
        bytes::store<uint32_t>(bytes.data() + 96, offset - 1);
        write_file(path, bytes);
        EXPECT_EQ(open_error(path),
                  "LasError(\"offset to the point data is too small: " + std::to_string(offset - 1) + "\")");
    }
}

// The checks the LAS reader makes on the same container hold for COPC files.
TEST(CopcReaderOpen, ContainerDamageTheLasReaderRefusesIsRefused) {
    // `middle` is also the offset to the point data the header was written with, which the first
    // expected message quotes.
    const std::string path = path_in("container");
    const uint64_t middle = build(path, minimal({{VoxelKey::root(), 700, 10, 5}}));
    const std::vector<uint8_t> original = read_file(path);
    // 65 MiB: the expected message shows this gap is refused as too large to be padding.
    constexpr uint64_t kGap = uint64_t{65} << 20;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        // Grows the file with truncate() so a gap of kGap bytes before the point data really
        // exists in the file, without writing 65 MiB.
        uint64_t sparse_tail;  // zero bytes the file grows by, without writing them
        std::string expected;
    };
    const Case cases[] = {
        {"a record count that runs past the point data",
         [](std::vector<uint8_t>& b) { bytes::store<uint32_t>(b.data() + 100, 1000); }, 0,
         "LasError(\"offset to the point data is too small: " + std::to_string(middle) + "\")"},
        {"a gap before the point data too large to be padding",
         [&](std::vector<uint8_t>& b) { bytes::store<uint32_t>(b.data() + 96, static_cast<uint32_t>(middle + kGap)); },
         kGap + 1,
         "LasError(\"the gap between the vlrs and the point data is too large: " + std::to_string(kGap) + "\")"},
        {"extended records beyond any file",
         [](std::vector<uint8_t>& b) { bytes::store<uint64_t>(b.data() + 235, uint64_t{1} << 63); }, 0,
         "LasError(\"failed to fill whole buffer\")"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = original;
        c.damage(bytes);
        write_file(path, bytes);
        if (c.sparse_tail > 0) {
            // The extra byte past kGap makes the file reach beyond the new point data offset at
            // middle + kGap.
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() + c.sparse_tail)), 0);
        }
        EXPECT_EQ(open_error(path), c.expected) << c.name;
    }
}

TEST(CopcReaderOpen, HierarchyPagesAndEntries) {
    const Entry a{{1, 0, 0, 0}, 700, 10, 1};
    const Entry b{{1, 1, 0, 0}, 710, 10, 2};
    const Entry zero{{1, 0, 1, 0}, 0, 0, 0};
    // An entry with a negative point count other than -1 stays an ordinary entry and keeps its
    // count; only the pointer value -1 is treated as a page link in the other tests.
    const Entry odd{{1, 1, 1, 0}, 0, 0, -7};
    const std::string path = path_in("pages");
    {
        Layout l = minimal({a, b, zero, odd});
        build(path, l);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->hierarchy().size(), 4u);
        EXPECT_EQ(r->hierarchy().at(zero.key), zero);
        EXPECT_EQ(r->hierarchy().at(odd.key).point_count, -7);
    }
    {
        // 100 bytes: three entries, the last 4 bytes ignored.
        Layout l = minimal({a, b, zero, odd});
        // root_hier_size of 100 covers three whole entries (96 bytes). The remaining 4 bytes
        // cannot form an entry and are dropped along with `odd`.
        l.vlrs[0] = info_vlr(cube_info(100));
        build(path, l);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->hierarchy().size(), 3u);
        EXPECT_FALSE(r->hierarchy().contains(odd.key));
    }
    {
        Entry a2 = a;
        a2.point_count = 50;
        // Key `a` appears twice in one page; the entry nearer the page start, with count 1, must
        // win over the later one with 50.
        build(path, minimal({a, b, a2}));
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->hierarchy().at(a.key).point_count, 1);  // nearer the start of the page
    }
    {
        // An empty root page, of size 0, still opens and yields an empty hierarchy.
        Layout l = minimal({});
        build(path, l);
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->hierarchy().empty());
    }
}

// Root page [a, P, b]; P points to a child page [c, d] placed in the middle
// bytes. `tweak` edits the pointer P.
std::string paged_file(const std::string& path, const std::function<void(Entry&, uint64_t)>& tweak = {}) {
    // `c` shares a's key while its offset and count differ, so the tests can tell which copy of
    // the key survives.
    const Entry a{{1, 0, 0, 0}, 700, 10, 1};
    const Entry b{{1, 1, 0, 0}, 710, 10, 2};
    const Entry c{{1, 0, 0, 0}, 720, 10, 3};  // same key as a
    const Entry d{{2, 0, 0, 0}, 730, 10, 4};
    // The pointer entry written first has a dummy offset of 0; this build only serves to learn
    // where the middle bytes start.
    Layout l = minimal({a, {{9, 9, 9, 9}, 0, 64, -1}, b});
    std::vector<uint8_t> child;
    c.append_to(child);
    d.append_to(child);
    l.middle = std::vector<uint8_t>(8, 0xFF);
    l.middle.insert(l.middle.end(), child.begin(), child.end());
    // The header and VLRs are the same in both builds, so `middle` from this first build is still
    // valid for the second.
    const uint64_t middle = build(path, l);
    // Point count -1 marks a page pointer. It targets the child page written right after the 8
    // filler bytes, and its size is the page's 64 bytes, two entries.
    Entry pointer{{9, 9, 9, 9}, middle + 8, 64, -1};
    if (tweak) tweak(pointer, middle);
    // The rebuild swaps in the real pointer; the middle bytes with the child page stay as before.
    l.evlrs = {hierarchy_vlr({a, pointer, b})};
    build(path, l);
    return path;
}

TEST(CopcReaderOpen, FollowsPagePointersLastInFirstOut) {
    auto r = CopcReader::open(paged_file(path_in("lifo")));
    ASSERT_TRUE(r) << open_error(path_in("lifo"));
    // Four entries exist across the two pages, but `a` and `c` share one key, which leaves three
    // distinct keys besides the pointer.
    EXPECT_EQ(r->hierarchy().size(), 3u);  // the pointer itself is not an entry
    // Handling order b, P, d, c, a: a is handled last and stays.
    EXPECT_EQ(r->hierarchy().at(VoxelKey{1, 0, 0, 0}).point_count, 1);
    EXPECT_EQ(r->hierarchy().at(VoxelKey{2, 0, 0, 0}).point_count, 4);
    EXPECT_FALSE(r->hierarchy().contains(VoxelKey{9, 9, 9, 9}));
}

// Each case corrupts only the page pointer of `paged_file`; the reader must report all of them as
// Io errors during open.
TEST(CopcReaderOpen, BrokenPagePointersAreIoErrors) {
    struct Case {
        const char* name;
        std::function<void(Entry&, uint64_t)> tweak;
        std::string expected;
    };
    const Case cases[] = {
        {"negative size", [](Entry& p, uint64_t) { p.byte_size = -32; }, "Io(\"failed to fill whole buffer\")"},
        {"past the end", [](Entry& p, uint64_t) { p.offset = 1u << 30; }, "Io(\"failed to fill whole buffer\")"},
        {"longer than the file", [](Entry& p, uint64_t) { p.byte_size = 0x7FFFFFE0; },
         "Io(\"failed to fill whole buffer\")"},
    };
    for (const Case& c : cases) {
        const std::string path = paged_file(path_in("broken_pointer"), c.tweak);
        EXPECT_EQ(open_error(path), c.expected) << c.name;
    }
}

TEST(CopcReaderOpen, PagePointersInACycleEndWithAnError) {
    // A child page that points to itself.
    const std::string path = path_in("cycle");
    // The root page holds only a pointer; its dummy offset of 0 is replaced once the middle offset
    // is known.
    Layout l = minimal({{{9, 9, 9, 9}, 0, 32, -1}});
    const uint64_t middle = build(path, l);
    std::vector<uint8_t> self;
    // The child page is one pointer entry naming its own offset and size, so following pointers
    // never runs out. Opening must still end, with an Io error.
    Entry{{8, 8, 8, 8}, middle + 8, 32, -1}.append_to(self);
    l.middle.insert(l.middle.end(), self.begin(), self.end());
    // The root page points to the self-referencing child at middle + 8, past the 8 filler bytes.
    l.evlrs = {hierarchy_vlr({{{9, 9, 9, 9}, middle + 8, 32, -1}})};
    build(path, l);
    const std::string got = open_error(path);
    // Only the "Io(" prefix is checked; the message text of the cycle error is left open.
    EXPECT_EQ(got.substr(0, 3), "Io(") << got;
}

// ---------------------------------------------------------------------------
// Node selection (no chunk is read)

std::vector<Entry> selection_tree() {
    // Under the cube from `cube_info`, level 1 cells span 4 units, level 2 cells 2 and level 3
    // cells 1. (1, 1, 1, 1) has no points but has child (2, 2, 2, 2). Summing the reachable counts
    // gives 10 + 5 + 7 + 3 + 1 = 26.
    return {
        {{0, 0, 0, 0}, 1000, 10, 10},  {{1, 0, 0, 0}, 3000, 10, 5}, {{1, 1, 1, 1}, 2000, 10, 0},
        {{2, 2, 2, 2}, 2500, 10, 7},   {{2, 0, 0, 0}, 4000, 10, 3}, {{3, 0, 0, 0}, 5000, 10, 1},
        {{3, 7, 7, 7}, 6000, 10, 100},  // its parent (2, 3, 3, 3) is missing
    };
}

struct Selection {
    Ids keys;  // in reading order
    uint64_t total;
};

// Builds the iterator without reading points. nodes() lists the selected nodes last-first, so
// walking it backwards gives the reading order `keys` holds.
Selection select(CopcReader& r, const LodSelection& lod, const BoundsSelection& b) {
    auto it = r.query_points(lod, b);
    EXPECT_TRUE(it) << debug_copc_error(it.error());
    Selection s{{}, it->points_left()};
    // Only nodes with points appear: (1, 1, 1, 1) with count 0 and the orphan (3, 7, 7, 7) are
    // absent from every expected list.
    for (auto n = it->nodes().rbegin(); n != it->nodes().rend(); ++n) s.keys.push_back(n->entry.key);
    return s;
}

TEST(CopcQuery, SelectsNodesByLevel) {
    const std::string path = path_in("select_levels");
    build(path, minimal(selection_tree()));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    const VoxelKey k0{0, 0, 0, 0}, k1{1, 0, 0, 0}, k22{2, 2, 2, 2}, k20{2, 0, 0, 0}, k3{3, 0, 0, 0};
    struct Case {
        LodSelection lod;
        Ids keys;
        uint64_t total;
    };
    // Levels run depth first, (1, 1, 1, 1)'s subtree before (1, 0, 0, 0)'s. level_range(2, 4)
    // includes level 3 while level_range(3, 3) is empty, so the upper level is exclusive.
    // Resolution cases stop at the first level whose spacing is at most the request: at 0.3 that
    // is level 2 (spacing 0.25), giving 10 + 5 + 7 + 3 = 25 points.
    const Case cases[] = {
        {LodSelection::all(), {k0, k22, k1, k20, k3}, 26},
        {LodSelection::level(0), {k0}, 10},
        {LodSelection::level_range(2, 4), {k22, k20, k3}, 11},
        {LodSelection::level_range(3, 3), {}, 0},
        {LodSelection::level(-1), {}, 0},
        {LodSelection::by_resolution(2.0), {k0}, 10},
        {LodSelection::by_resolution(0.5), {k0, k1}, 15},
        {LodSelection::by_resolution(0.3), {k0, k22, k1, k20}, 25},
    };
    for (const Case& c : cases) {
        const Selection s = select(*r, c.lod, BoundsSelection::all());
        EXPECT_EQ(s.keys, c.keys) << int(c.lod.kind) << " " << c.lod.min << " " << c.lod.resolution;
        EXPECT_EQ(s.total, c.total);
    }
    las::Point p;
    // An empty selection is a valid iterator whose first next() already reports the end.
    auto empty = r->query_points(LodSelection::level_range(3, 3), BoundsSelection::all());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty->next(p), false);
}

TEST(CopcQuery, RefusesResolutionsThatAreNotPositiveNormalNumbers) {
    const std::string path = path_in("resolution");
    build(path, minimal(selection_tree()));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::denorm_min()}) {
        auto it = r->query_points(LodSelection::by_resolution(bad), BoundsSelection::all());
        ASSERT_FALSE(it) << bad;
        EXPECT_EQ(it.error().kind, CopcErrorKind::InvalidResolution);
    }
    auto it = r->query_points(LodSelection::by_resolution(-1.5), BoundsSelection::all());
    EXPECT_EQ(describe_copc_error(it.error()), "The requested error is not possible: -1.5");
}

TEST(CopcQuery, TinyResolutionOverAHugeSpacingSelectsEveryLevel) {
    const std::string path = path_in("resolution_inf");
    Layout l = minimal(selection_tree());
    CopcInfo info = cube_info(Entry::kSize * selection_tree().size());
    // spacing / 1e-300 overflows to infinity, so no level spacing ever falls to the request. The
    // selection must still end with all 26 points, not fail or loop.
    info.spacing = 1e10;
    l.vlrs[0] = info_vlr(info);
    build(path, l);
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(select(*r, LodSelection::by_resolution(1e-300), BoundsSelection::all()).total, 26u);
}

TEST(CopcQuery, SelectsNodesTouchingTheBox) {
    const std::string path = path_in("select_box");
    build(path, minimal(selection_tree()));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    const VoxelKey k0{0, 0, 0, 0}, k1{1, 0, 0, 0}, k22{2, 2, 2, 2}, k20{2, 0, 0, 0}, k3{3, 0, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        las::Bounds box;
        Ids keys;
    };
    const Case cases[] = {
        // Touches (1, 0, 0, 0) only along its face x = 4, and (2, 2, 2, 2)
        // below the empty (1, 1, 1, 1) along faces too.
        {box(4, 0, 0, 6, 4, 4), {k0, k22, k1}},
        {box(0.5, 0.5, 0.5, 0.6, 0.6, 0.6), {k0, k1, k20, k3}},
        {box(9, 9, 9, 10, 10, 10), {}},
        {box(nan, nan, nan, nan, nan, nan), {k0, k22, k1, k20, k3}},
        {box(-100, -100, -100, 100, 100, 100), {k0, k22, k1, k20, k3}},
    };
    for (const Case& c : cases) {
        const Selection s = select(*r, LodSelection::all(), BoundsSelection::within(c.box));
        EXPECT_EQ(s.keys, c.keys) << debug_bounds(c.box);
    }
}

TEST(CopcQuery, StopsAtKeysWhoseChildrenAnInt32CannotName) {
    // A chain of keys down the far corner to level 31, where 2x + 1 no longer
    // fits 32 bits, and a node where the wrapped child key would point.
    std::vector<Entry> entries;
    for (int32_t level = 0; level <= 31; ++level) {
        // c = 2^level − 1 is the far-corner cell of each level; at level 31 it is INT32_MAX, so a
        // child coordinate 2c or 2c + 1 no longer fits.
        const int32_t c = static_cast<int32_t>((int64_t{1} << level) - 1);
        entries.push_back({{level, c, c, c}, 1000, 10, 0});
    }
    // 2 × (2^31 − 1) wrapped to 32 bits is −2, so this is where an overflowed child key would
    // land. Its 5 points must not be selected.
    entries.push_back({{32, -2, -2, -2}, 1000, 10, 5});
    const std::string path = path_in("deepest_keys");
    build(path, minimal(entries));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r) << debug_copc_error(r.error());
    const Selection s = select(*r, LodSelection::all(), BoundsSelection::all());
    // Every chain entry has 0 points, so nothing is listed. The 5 points of the wrapped key stay
    // unreached.
    EXPECT_EQ(s.keys, Ids{});
    EXPECT_EQ(s.total, 0u);
}

TEST(CopcQuery, ABoxBeyondTheStoredRangeFails) {
    const std::string path = path_in("box_range");
    build(path, minimal(selection_tree()));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    // With scale 0.01 and offset 0, x = 1e12 becomes 1e14 in stored units, beyond int32, so the
    // query fails instead of clamping.
    auto it = r->query_points(LodSelection::all(), BoundsSelection::within(box(0, 0, 0, 1e12, 1, 1)));
    ASSERT_FALSE(it);
    EXPECT_EQ(describe_copc_error(it.error()),
              "the transform `0.01 * x + 0` cannot be inversely applied to 100000000000000");
}

// ---------------------------------------------------------------------------
// Iteration over chunks written by our own writer

struct Written {
    std::string path;
    std::vector<las::Point> points;
};

// Capacity placement (announced count 0) with nodes of at most `max_node` points.
Written write_small(const std::string& test, int32_t max_node, size_t n, uint8_t format = 6) {
    // The header comes from make_header(format) and the points are generated inside its bounds.
    Written w{path_in(test), {}};
    las::Header h = make_header(format);
    w.points = make_points(h.point_format, n, h.bounds, 7);
    auto f = io::FileWriter::create(w.path);
    EXPECT_TRUE(f);
    // `max_node` 0 gives a single node of all points in the tests below, as the all-all test
    // notes.
    auto writer = CopcWriter::begin(std::move(*f), h, 1, max_node);
    EXPECT_TRUE(writer);
    VectorSource src(w.points);
    EXPECT_TRUE(writer->write(src, 0));
    return w;
}

using Stored = std::tuple<int32_t, int32_t, int32_t, uint16_t, double>;
// Compares points on their stored integer coordinates at scale 0.01, so float round-trips cannot
// cause false mismatches; a missing GPS time is stored as -1.
Stored stored(const las::Point& p) {
    return {static_cast<int32_t>(std::lround(p.x * 100)), static_cast<int32_t>(std::lround(p.y * 100)),
            static_cast<int32_t>(std::lround(p.z * 100)), p.intensity, p.gps_time.value_or(-1)};
}

// Collects points as a multiset because order across nodes is not checked here. An error fails the
// test and stops the drain, just like the end does.
std::multiset<Stored> drain(CopcPointIterator& it) {
    std::multiset<Stored> out;
    las::Point p;
    for (;;) {
        auto r = it.next(p);
        EXPECT_TRUE(r) << debug_copc_error(r.error());
        if (!r || !*r) break;
        out.insert(stored(p));
    }
    return out;
}

TEST(CopcIterator, AllAllYieldsEveryPointThenTheEndForever) {
    const Written w = write_small("all_all", 0, 3000);  // one node of 3000 points
    auto r = CopcReader::open(w.path);
    ASSERT_TRUE(r);
    auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
    ASSERT_TRUE(it);
    EXPECT_EQ(it->points_left(), 3000u);
    std::multiset<Stored> expected;
    for (const las::Point& p : w.points) expected.insert(stored(p));
    EXPECT_EQ(drain(*it), expected);
    las::Point p;
    // Once the end is reached, every later next() keeps reporting the end, not an error.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*it->next(p), false);
}

TEST(CopcIterator, WithinYieldsExactlyThePointsInsideOnStoredIntegers) {
    // Up to 256 points per node across 4000 points gives many nodes, which the hierarchy-size
    // assertion checks.
    const Written w = write_small("within", 256, 4000, 7);
    auto r = CopcReader::open(w.path);
    ASSERT_TRUE(r);
    ASSERT_GT(r->hierarchy().size(), 8u);
    struct Case {
        las::Bounds box;
    };
    const las::Bounds boxes[] = {
        box(20, 20, 10, 60, 70, 40),
        box(50, 0, -25, 100, 100, 75),           // a node face
        box(0, 0, 0, 10.004, 100, 50),           // max x becomes 1000 in stored units
        box(0, 0, 0, 10.015, 100, 50),           // 1001.5 rounds away from zero to 1002
        box(33.33, 33.33, 0, 33.33, 33.33, 50),  // a line
        box(200, 200, 200, 300, 300, 300),
    };
    for (const las::Bounds& b : boxes) {
        // Bounds are converted to stored units the way the expected-point filter uses them. min
        // goes through lround, max through round; both round halves away from zero.
        const int32_t lo[3] = {static_cast<int32_t>(std::lround(b.min.x * 100)),
                               static_cast<int32_t>(std::lround(b.min.y * 100)),
                               static_cast<int32_t>(std::lround(b.min.z * 100))};
        const int32_t hi[3] = {static_cast<int32_t>(std::round(b.max.x * 100)),
                               static_cast<int32_t>(std::round(b.max.y * 100)),
                               static_cast<int32_t>(std::round(b.max.z * 100))};
        std::multiset<Stored> expected;
        for (const las::Point& p : w.points) {
            const Stored s = stored(p);
            if (lo[0] <= std::get<0>(s) && std::get<0>(s) <= hi[0] && lo[1] <= std::get<1>(s) &&
                std::get<1>(s) <= hi[1] && lo[2] <= std::get<2>(s) && std::get<2>(s) <= hi[2])
                expected.insert(s);
        }
        auto it = r->query_points(LodSelection::all(), BoundsSelection::within(b));
        ASSERT_TRUE(it);
        // Selected nodes may hold points outside the box, so points_left() is only a lower bound
        // on what passes the filter.
        EXPECT_GE(it->points_left(), expected.size());
        EXPECT_EQ(drain(*it), expected) << debug_bounds(b);
    }
}

// The root entry of a one-node file, and where it sits in the file.
size_t root_entry_position(const std::string& path) {
    auto r = CopcReader::open(path);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->hierarchy().size(), 1u);
    // With a single node, the root page holds just the root entry, so the page offset is also that
    // entry's file position.
    return static_cast<size_t>(r->info().root_hier_offset);
}

TEST(CopcIterator, DamagedChunksFailTheIterationInsteadOfEndingIt) {
    const Written w = write_small("damaged", 0, 500);
    const std::vector<uint8_t> original = read_file(w.path);
    const size_t entry = root_entry_position(w.path);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        CopcErrorKind kind;
    };
    const Case cases[] = {
        {"entry claims more points than the chunk holds",
         [&](std::vector<uint8_t>& b) { bytes::store<int32_t>(b.data() + entry + 28, 501); },
         CopcErrorKind::LasZipError},
        {"chunk runs past the end of the file",
         [&](std::vector<uint8_t>& b) { bytes::store<uint64_t>(b.data() + entry + 16, b.size() - 10); },
         CopcErrorKind::Io},
        {"negative byte size", [&](std::vector<uint8_t>& b) { bytes::store<int32_t>(b.data() + entry + 24, -1); },
         CopcErrorKind::Io},
        {"chunk cut short", [&](std::vector<uint8_t>& b) { bytes::store<int32_t>(b.data() + entry + 24, 40); },
         CopcErrorKind::LasZipError},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = original;
        c.damage(bytes);
        write_file(w.path, bytes);
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r) << c.name;
        auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
        ASSERT_TRUE(it);
        las::Point p;
        size_t points = 0;
        // `res` starts as true so the loop condition reads the first real result. The loop stops
        // on either an error or the end, and the assertion below requires an error.
        Expected<bool, CopcError> res = true;
        while ((res = it->next(p)) && *res) ++points;
        ASSERT_FALSE(res) << c.name << " ended after " << points << " points";
        EXPECT_EQ(res.error().kind, c.kind) << c.name << ": " << debug_copc_error(res.error());
        // After an error, the next call must fail again instead of reporting a normal end.
        auto again = it->next(p);
        EXPECT_FALSE(again) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Node cache and decoding threads: the same points in the same order, the
// same errors at the same place, whatever the configuration.

struct Speedup {
    const char* name;
    // Byte limit handed to set_node_cache_limit; 0 in the first entry.
    uint64_t cache_bytes;
    // Thread count handed to set_decode_threads.
    unsigned threads;
};
const Speedup kSpeedups[] = {
    {"threads", 0, 4},
    {"cache", 1 << 20, 1},
    {"cache smaller than any node", 100, 3},
    {"cache and threads", 1 << 20, 8},
};

// Keeps the yield order so configurations can be compared point for point. Without `error`, any
// error fails the test; with it, the error is stored and the points read so far are returned.
std::vector<Stored> in_order(CopcPointIterator& it, std::optional<CopcError>* error = nullptr) {
    std::vector<Stored> out;
    las::Point p;
    for (;;) {
        auto r = it.next(p);
        if (!r) {
            if (error) *error = r.error();
            else ADD_FAILURE() << debug_copc_error(r.error());
            break;
        }
        if (!*r) break;
        out.push_back(stored(p));
    }
    return out;
}

// A reader with default settings produces the reference sequence for each query. Every
// configuration must then reproduce those sequences exactly, including their order.
TEST(CopcIterator, NodeCacheAndDecodeThreadsKeepThePointsAndTheirOrder) {
    const Written w = write_small("speedups", 256, 6000, 7);
    const std::pair<LodSelection, BoundsSelection> queries[] = {
        {LodSelection::all(), BoundsSelection::all()},
        {LodSelection::all(), BoundsSelection::within(box(20, 20, 10, 60, 70, 40))},
        {LodSelection::all(), BoundsSelection::within(box(40, 30, 0, 80, 90, 50))},  // overlaps the box before
        {LodSelection::level(1), BoundsSelection::all()},
        {LodSelection::all(), BoundsSelection::within(box(200, 200, 200, 300, 300, 300))},
    };
    auto plain = CopcReader::open(w.path);
    ASSERT_TRUE(plain);
    ASSERT_GT(plain->hierarchy().size(), 8u);
    std::vector<std::vector<Stored>> expected;
    for (const auto& [lod, bounds] : queries) {
        auto it = plain->query_points(lod, bounds);
        ASSERT_TRUE(it);
        expected.push_back(in_order(*it));
    }
    ASSERT_EQ(expected[0].size(), w.points.size());
    for (const Speedup& c : kSpeedups) {
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r);
        r->set_node_cache_limit(c.cache_bytes);
        r->set_decode_threads(c.threads);
        for (int round = 0; round < 2; ++round) {  // the second round meets cached nodes
            for (size_t q = 0; q < std::size(queries); ++q) {
                auto it = r->query_points(queries[q].first, queries[q].second);
                ASSERT_TRUE(it);
                // A fresh default iterator gives the reference count, so the cache and threads
                // must not change what points_left() reports.
                EXPECT_EQ(it->points_left(), plain->query_points(queries[q].first, queries[q].second)->points_left());
                EXPECT_EQ(in_order(*it), expected[q]) << c.name << ", round " << round << ", query " << q;
            }
        }
        // An iterator dropped half way, its decoding threads still busy.
        auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
        ASSERT_TRUE(it);
        las::Point p;
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(it->next(p));
    }
}

TEST(CopcIterator, PlannedReadsKeepThePointsWhateverTheQueriesDo) {
    const Written w = write_small("planned", 256, 6000, 7);
    const las::Bounds boxes[] = {
        box(20, 20, 10, 60, 70, 40), box(40, 30, 0, 80, 90, 50),  box(20, 20, 10, 60, 70, 40),
        box(0, 0, 0, 30, 30, 30),    box(70, 70, 20, 99, 99, 45), box(40, 30, 0, 80, 90, 50),
    };
    auto plain = CopcReader::open(w.path);
    ASSERT_TRUE(plain);
    std::vector<std::vector<Stored>> expected;
    for (const las::Bounds& b : boxes) {
        auto it = plain->query_points(LodSelection::all(), BoundsSelection::within(b));
        ASSERT_TRUE(it);
        expected.push_back(in_order(*it));
    }
    // None plays the planned queries as planned. OtherQueryFirst runs an unplanned level-1 query
    // in between. DropSecondEarly abandons the second planned query after one point.
    enum class Twist { None, OtherQueryFirst, DropSecondEarly };
    for (const Twist twist : {Twist::None, Twist::OtherQueryFirst, Twist::DropSecondEarly}) {
        for (const Speedup& c : {kSpeedups[1], kSpeedups[2], kSpeedups[3]}) {
            auto r = CopcReader::open(w.path);
            ASSERT_TRUE(r);
            r->set_node_cache_limit(c.cache_bytes);
            r->set_decode_threads(c.threads);
            // The plan is the node list of all six boxes in reading order, with duplicates where
            // boxes repeat or overlap.
            std::vector<Entry> plan;
            for (const las::Bounds& b : boxes) {
                auto it = r->query_points(LodSelection::all(), BoundsSelection::within(b));
                ASSERT_TRUE(it);
                for (auto n = it->nodes().rbegin(); n != it->nodes().rend(); ++n) plan.push_back(n->entry);
            }
            // The plan is given before any of its queries run; whatever the twist, each query must
            // still yield its reference points.
            r->plan_node_reads(plan);
            if (twist == Twist::OtherQueryFirst) {
                auto it = r->query_points(LodSelection::level(1), BoundsSelection::all());
                ASSERT_TRUE(it);
                in_order(*it);
            }
            for (size_t q = 0; q < std::size(boxes); ++q) {
                auto it = r->query_points(LodSelection::all(), BoundsSelection::within(boxes[q]));
                ASSERT_TRUE(it);
                // Only the second query is dropped; the queries after it must not lose points the
                // plan expected it to consume.
                if (twist == Twist::DropSecondEarly && q == 1) {
                    las::Point p;
                    ASSERT_TRUE(it->next(p));
                    continue;
                }
                EXPECT_EQ(in_order(*it), expected[q]) << c.name << ", query " << q << ", twist " << int(twist);
            }
        }
    }
}

// The file position of the 32-byte hierarchy entry of `e`.
size_t entry_position(const std::vector<uint8_t>& file, const Entry& e) {
    // Builds the entry's 32 bytes in the same field order used by the damage offsets, then
    // searches the file for that exact byte run.
    uint8_t b[32];
    bytes::store<int32_t>(b, e.key.level);
    bytes::store<int32_t>(b + 4, e.key.x);
    bytes::store<int32_t>(b + 8, e.key.y);
    bytes::store<int32_t>(b + 12, e.key.z);
    bytes::store<uint64_t>(b + 16, e.offset);
    bytes::store<int32_t>(b + 24, e.byte_size);
    bytes::store<int32_t>(b + 28, e.point_count);
    auto at = std::search(file.begin(), file.end(), b, b + 32);
    EXPECT_NE(at, file.end());
    return static_cast<size_t>(at - file.begin());
}

TEST(CopcIterator, DamagedNodesFailAtTheSamePointWithCacheOrThreads) {
    const Written w = write_small("speedups_damaged", 256, 6000, 7);
    const std::vector<uint8_t> original = read_file(w.path);
    Entry middle;
    {
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r);
        std::vector<Entry> entries;
        for (const auto& [key, e] : r->hierarchy())
            if (e.point_count > 0) entries.push_back(e);
        // Sorting by chunk offset and taking the middle entry damages a node that has nodes on
        // both sides in the file.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
        ASSERT_GT(entries.size(), 4u);
        middle = entries[entries.size() / 2];
    }
    const size_t entry = entry_position(original, middle);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"entry claims more points than the chunk holds",
         [&](std::vector<uint8_t>& b) { bytes::store<int32_t>(b.data() + entry + 28, middle.point_count + 1); }},
        {"chunk runs past the end of the file",
         [&](std::vector<uint8_t>& b) { bytes::store<uint64_t>(b.data() + entry + 16, b.size() - 10); }},
        {"chunk cut short", [&](std::vector<uint8_t>& b) { bytes::store<int32_t>(b.data() + entry + 24, 40); }},
    };
    for (const Case& c : cases) {
        // The default reader fixes the reference: the points yielded before the failure and the
        // error text. Each speedup must match both.
        std::vector<uint8_t> damaged = original;
        c.damage(damaged);
        write_file(w.path, damaged);
        auto plain = CopcReader::open(w.path);
        ASSERT_TRUE(plain) << c.name;
        auto it = plain->query_points(LodSelection::all(), BoundsSelection::all());
        ASSERT_TRUE(it);
        std::optional<CopcError> expected_error;
        const std::vector<Stored> expected = in_order(*it, &expected_error);
        ASSERT_TRUE(expected_error) << c.name;
        for (const Speedup& s : kSpeedups) {
            auto r = CopcReader::open(w.path);
            ASSERT_TRUE(r);
            r->set_node_cache_limit(s.cache_bytes);
            r->set_decode_threads(s.threads);
            // Round two repeats the query on the same reader, so nodes cached before the failure
            // are reused and the error must recur at the same place.
            for (int round = 0; round < 2; ++round) {
                auto again = r->query_points(LodSelection::all(), BoundsSelection::all());
                ASSERT_TRUE(again);
                std::optional<CopcError> error;
                EXPECT_EQ(in_order(*again, &error), expected) << c.name << ", " << s.name;
                ASSERT_TRUE(error) << c.name << ", " << s.name;
                EXPECT_EQ(describe_copc_error(*error), describe_copc_error(*expected_error))
                    << c.name << ", " << s.name;
                las::Point p;
                EXPECT_FALSE(again->next(p)) << "the error stays";
            }
        }
    }
}

TEST(CopcIterator, ANodeDamagedLateInItsChunkYieldsNoneOfItsPoints) {
    // A damaged chunk shows only some records after the damage; the records
    // before it are no better, so the node yields nothing, whatever decodes it.
    const Written w = write_small("late_damage", 256, 6000, 7);
    // Nodes with points are sorted by chunk offset; the count check below relies on these nodes
    // being read in that order.
    std::vector<uint8_t> file = read_file(w.path);
    std::vector<Entry> entries;  // in reading order
    {
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r);
        for (const auto& [key, e] : r->hierarchy())
            if (e.point_count > 0) entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    ASSERT_GT(entries.size(), 4u);
    const size_t hurt = entries.size() / 2;
    // One bit is flipped three quarters of the way into the middle node's chunk, past the start
    // its decoder must get through.
    file[entries[hurt].offset + static_cast<uint64_t>(entries[hurt].byte_size) * 3 / 4] ^= 0x10;
    write_file(w.path, file);
    uint64_t before = 0;
    // Only nodes earlier in the file are expected to come through whole; the damaged node must add
    // none of its points, even those decoded before the flipped byte.
    for (size_t i = 0; i < hurt; ++i) before += static_cast<uint64_t>(entries[i].point_count);

    for (const Speedup& s : {Speedup{"plain", 0, 1}, kSpeedups[0], kSpeedups[1], kSpeedups[3]}) {
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r);
        r->set_node_cache_limit(s.cache_bytes);
        r->set_decode_threads(s.threads);
        auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
        ASSERT_TRUE(it);
        std::optional<CopcError> error;
        // The yield count is exactly `before` for every configuration, never part of the damaged
        // node.
        EXPECT_EQ(in_order(*it, &error).size(), before) << s.name;
        ASSERT_TRUE(error) << s.name;
        EXPECT_EQ(error->kind, CopcErrorKind::LasZipError) << s.name << ": " << debug_copc_error(*error);
    }
}

TEST(CopcIterator, AFullReadFailsWhenTheHierarchyDoesNotAccountForTheHeadersPoints) {
    const Written w = write_small("hierarchy_total", 256, 6000, 7);
    const std::vector<uint8_t> original = read_file(w.path);
    std::vector<Entry> entries;
    uint64_t page = 0;
    {
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r);
        page = r->info().root_hier_offset;
        for (const auto& [key, e] : r->hierarchy())
            if (e.point_count > 0 && e.key.level > 0) entries.push_back(e);
        ASSERT_GT(entries.size(), 2u);
    }
    const Entry a = entries[0], b = entries[1];
    // 375 header bytes plus the 54-byte VLR header reach the info data, and root_hier_size is 48
    // bytes into it. This holds because the info record is the first VLR.
    const size_t info_hier_size = 375 + 54 + 48;  // root_hier_size in the COPC info record
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"a node's point count set to 0",
         [&](std::vector<uint8_t>& f) { bytes::store<int32_t>(&f[entry_position(f, a) + 28], 0); }},
        {"a key listed twice",
         [&](std::vector<uint8_t>& f) {
             const size_t at = entry_position(f, b);
             // Overwriting b's key with a's makes the two entries collide, so one node's points
             // drop out of the hierarchy total.
             const int32_t key[4] = {a.key.level, a.key.x, a.key.y, a.key.z};
             for (int k = 0; k < 4; ++k) bytes::store<int32_t>(&f[at + 4 * k], key[k]);
         }},
        {"the page cut before its last entry",
         [&](std::vector<uint8_t>& f) {
             // One entry less in root_hier_size drops the last entry of the root page; the
             // assertion below makes the size a multiple of 32 first, so this cuts exactly one
             // entry.
             bytes::store<uint64_t>(&f[info_hier_size], bytes::load<uint64_t>(&f[info_hier_size]) - Entry::kSize);
         }},
        {"the header announcing one point more",
         [&](std::vector<uint8_t>& f) { bytes::store<uint64_t>(&f[247], bytes::load<uint64_t>(&f[247]) + 1); }},
    };
    ASSERT_EQ(bytes::load<uint64_t>(&original[info_hier_size]) % Entry::kSize, 0u);
    ASSERT_GT(page, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = original;
        c.damage(f);
        write_file(w.path, f);
        for (const Speedup& s : {Speedup{"plain", 0, 1}, kSpeedups[3]}) {
            auto r = CopcReader::open(w.path);
            ASSERT_TRUE(r) << s.name;
            r->set_node_cache_limit(s.cache_bytes);
            r->set_decode_threads(s.threads);
            auto all = r->query_points(LodSelection::all(), BoundsSelection::all());
            ASSERT_TRUE(all);
            std::optional<CopcError> error;
            in_order(*all, &error);
            ASSERT_TRUE(error) << s.name;
            // Each case leaves the hierarchy total and the header count differing. A full read
            // reports that as an Io error once its points run out.
            EXPECT_EQ(error->kind, CopcErrorKind::Io) << s.name << ": " << debug_copc_error(*error);
            las::Point p;
            EXPECT_FALSE(all->next(p)) << "the error stays";
            // Reads of part of the file cannot tell, and go on as before.
            for (const auto& [lod, bounds] :
                 {std::pair{LodSelection::all(), BoundsSelection::within(box(20, 20, 10, 60, 70, 40))},
                  std::pair{LodSelection::level(0), BoundsSelection::all()}}) {
                auto part = r->query_points(lod, bounds);
                ASSERT_TRUE(part);
                in_order(*part);  // fails the test on an error
            }
        }
    }
}

// Other writers give each well-filled subtree a page of its own and write
// a page's children before it, so the root page can sit anywhere in the
// hierarchy record; only the info record's offset finds it.
TEST(CopcReaderOpen, FindsTheRootPageWhereTheInfoRecordPutsIt) {
    // With up to 64 points per node, 6000 points give more than 40 nodes, enough to split the
    // hierarchy into many pages.
    const Written w = write_small("root_page", 64, 6000, 7);
    Hierarchy original;
    {
        auto r = CopcReader::open(w.path);
        ASSERT_TRUE(r);
        original = r->hierarchy();
    }
    ASSERT_GT(original.size(), 40u);
    std::multiset<Stored> expected;
    for (const las::Point& p : w.points) expected.insert(stored(p));
    const std::vector<uint8_t> ours = read_file(w.path);

    using testing::PageLayout;
    using testing::PageOrder;
    struct Case {
        const char* name;
        PageLayout layout;
    };
    const Case cases[] = {
        {"children first, root page last", {{2}, 1, PageOrder::ChildrenFirst}},
        {"children first, pages at three levels", {{1, 2, 3}, 1, PageOrder::ChildrenFirst}},
        {"root page first", {{1, 3}, 1, PageOrder::RootFirst}},
        {"shuffled", {{1, 2, 3}, 1, PageOrder::Shuffled, 7}},
        {"shuffled again", {{2, 3}, 1, PageOrder::Shuffled, 12}},
        {"only subtrees of many nodes", {{2}, 6, PageOrder::ChildrenFirst}},
        // Pages 16 KiB apart: reads of the pages pass the file reader's buffer.
        {"children first, padded", {{2, 3}, 1, PageOrder::ChildrenFirst, 1, 16384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(w.path, ours);
        // Rewrites the hierarchy of the restored file into separate pages in the given layout and
        // returns the page count and the new root page offset.
        const testing::RelaidHierarchy relaid = testing::relay_hierarchy(w.path, c.layout);
        ASSERT_GT(relaid.pages, 2u);
        const Speedup plain{"plain", 0, 1};
        // Every case runs with plain settings; only the first also runs with cache and threads,
        // and the others repeat plain.
        for (const Speedup& s : {plain, &c == &cases[0] ? kSpeedups[3] : plain}) {
            auto r = CopcReader::open(w.path);
            ASSERT_TRUE(r) << debug_copc_error(r.error());
            EXPECT_EQ(r->info().root_hier_offset, relaid.root_offset);
            // However the pages are laid out, opening must rebuild the same hierarchy as the
            // writer's single page.
            EXPECT_TRUE(r->hierarchy() == original);
            r->set_node_cache_limit(s.cache_bytes);
            r->set_decode_threads(s.threads);
            auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
            ASSERT_TRUE(it);
            EXPECT_EQ(drain(*it), expected) << s.name;
        }
    }
}

TEST(CopcReaderOpen, RefusesARootPageOutsideTheHierarchyRecord) {
    const Written w = write_small("root_outside", 16, 3000, 6);
    const std::vector<uint8_t> ours = read_file(w.path);
    // The LAS 1.4 header (375) plus a VLR header (54) is where the info data begins;
    // root_hier_offset is at +40 and root_hier_size at +48.
    const size_t info = 375 + 54;
    const uint64_t record = bytes::load<uint64_t>(&ours[info + 40]);
    const uint64_t size = bytes::load<uint64_t>(&ours[info + 48]);
    struct Case {
        const char* name;
        uint64_t offset;
        std::string error;  // empty: opens
    };
    const Case cases[] = {
        {"in the records before the hierarchy", record - 60,
         "Io(\"the root hierarchy page at offset " + std::to_string(record - 60) +
             " lies outside the hierarchy record\")"},
        {"past the end of the file", uint64_t{1} << 40,
         "Io(\"the root hierarchy page at offset 1099511627776 lies outside the hierarchy record\")"},
        {"one entry into the record: the page runs past its end", record + 32,
         "Io(\"failed to fill whole buffer\")"},
        {"never filled in: the record's first byte", 0, ""},
    };
    // The root page must span more than one entry so that starting it one entry in still runs past
    // the record.
    ASSERT_GT(size, 32u);
    for (const Case& c : cases) {
        std::vector<uint8_t> f = ours;
        // Only root_hier_offset changes; the hierarchy record and root_hier_size stay as written.
        bytes::store<uint64_t>(&f[info + 40], c.offset);
        write_file(w.path, f);
        EXPECT_EQ(open_error(w.path), c.error.empty() ? "opened" : c.error) << c.name;
    }
}

}  // namespace
}  // namespace tevo::copc
