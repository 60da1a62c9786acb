// Many clients at once fetching random ranges of a large file, every byte
// checked.
#include "tevo/file_server/file_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "support/oracle.hpp"

namespace tevo::file_server {
namespace {

// The file is 200,000,000 bytes. With 200 clients and 3 requests each, the test makes 600 ranged
// requests.
constexpr uint64_t kFileSize = 200'000'000;
constexpr int kClients = 200;
constexpr int kRequestsPerClient = 3;

// Mixes a word index into 64 bits. Both generate and fetch_and_check call it, so the expected
// value of any byte follows from its offset alone.
uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Every 8-byte word of the file holds a hash of its index, so a byte from
// the wrong place shows.
void generate(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned char> block(1 << 20);
    for (uint64_t base = 0; base < kFileSize; base += block.size()) {
        // Only the last block is short. 190 full 1 MiB blocks cover 199,229,440 bytes, which
        // leaves n = 770,560.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), kFileSize - base));
        for (size_t i = 0; i < n; i += 8) {
            // The index is counted from the start of the file, not the block, so each word's value
            // is independent of block boundaries. The memcpy order of the bytes must match the
            // shift used in the check.
            const uint64_t w = splitmix64((base + i) / 8);
            std::memcpy(&block[i], &w, std::min<size_t>(8, n - i));
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
}

// One ranged GET, its head and every body byte checked as they arrive.
std::string fetch_and_check(uint16_t port, const std::string& target, const std::string& range, uint64_t start,
                            uint64_t end) {
    testing::Connection c(port);
    // Returns an empty string when every check passes; otherwise it returns a description of the
    // first failure.
    if (!c.ok() || !c.send("GET " + target + " HTTP/1.1\r\nRange: " + range + "\r\n\r\n")) return "no connection";
    const std::string expected_head = "HTTP/1.1 206 Partial Content\r\n";
    const std::string expected_range = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                       "/" + std::to_string(kFileSize) + "\r\n";
    std::string head;
    // Holds the file offset expected for the next body byte. It stays at start until the head is
    // complete.
    uint64_t at = start;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n < 0) return "read failed";
        if (n == 0) break;
        size_t body_from = 0;
        if (at == start && head.find("\r\n\r\n") == std::string::npos) {
            head.append(buf, static_cast<size_t>(n));
            const size_t blank = head.find("\r\n\r\n");
            if (blank == std::string::npos) continue;
            // Counts where the body starts inside this read. For example, with 10 head bytes
            // already held and n = 100, the head grows to 110. A blank line at 50 puts the head's
            // end at 54, leaving 56 body bytes, so body_from = 44.
            body_from = static_cast<size_t>(n) - (head.size() - blank - 4);
            head.resize(blank + 4);
            if (!head.starts_with(expected_head) || head.find(expected_range) == std::string::npos)
                return "head: " + head;
        }
        // Caches one word, recomputing it only when the offset crosses into the next 8-byte word.
        uint64_t word_index = UINT64_MAX, word = 0;
        for (size_t i = body_from; i < static_cast<size_t>(n); ++i, ++at) {
            if (at > end) return "body too long";
            if (at / 8 != word_index) word = splitmix64(word_index = at / 8);
            if (static_cast<unsigned char>(buf[i]) != static_cast<unsigned char>(word >> (8 * (at % 8))))
                return "wrong byte at " + std::to_string(at);
        }
    }
    // The server ends the body by closing. Exactly end − start + 1 bytes must have arrived.
    if (at != end + 1) return "body ended at " + std::to_string(at) + " for " + range;
    return "";
}

TEST(FileServerLoadTest, TwoHundredClientsFetchRandomRangesOfA200MbFile) {
    const std::string dir = tevo::testing::scratch_dir("file_server/load");
    const std::string path = dir + "/big.bin";
    generate(path);

    auto server = launch_file_server();
    ASSERT_TRUE(server);
    const std::string url = get_file_serve_url(*server, path);
    const std::string target = url.substr(url.rfind('/'));

    // Holds every thread until all 200 exist, so their requests overlap.
    std::latch start_together(kClients);
    // Each thread writes only its own slot, and the slots are read after the join, so no lock is
    // needed.
    std::vector<std::string> faults(kClients);
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            // The seed is distinct for each client and fixed, so a failing client's ranges repeat
            // on the next run.
            std::mt19937_64 rng(static_cast<uint64_t>(k) * 7919 + 1);
            start_together.arrive_and_wait();
            for (int r = 0; r < kRequestsPerClient && faults[k].empty(); ++r) {
                // Draws a length from 1 to 4,194,304 bytes.
                const uint64_t length = 1 + rng() % (4 << 20);
                const uint64_t first = rng() % kFileSize;
                // The header keeps the unclamped end. For example, first = 199,000,000 with length
                // 2,000,000 asks for up to 200,999,999, but the expected last byte is 199,999,999.
                const uint64_t last = std::min(first + length - 1, kFileSize - 1);
                // Rotates through three range forms, so each client uses a different form for each
                // request.
                switch ((k + r) % 3) {
                    case 0:
                        faults[k] = fetch_and_check(
                            server->port, target,
                            "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1), first, last);
                        break;
                    case 1: {
                        const uint64_t tail = std::min(length, kFileSize);
                        faults[k] = fetch_and_check(server->port, target, "bytes=-" + std::to_string(tail),
                                                    kFileSize - tail, kFileSize - 1);
                        break;
                    }
                    default: {
                        // Starts an open-ended range within 4 MiB of the last byte.
                        const uint64_t from = kFileSize - 1 - rng() % (4 << 20);
                        faults[k] = fetch_and_check(server->port, target, "bytes=" + std::to_string(from) + "-", from,
                                                    kFileSize - 1);
                    }
                }
            }
        });
    for (auto& t : clients) t.join();
    for (int k = 0; k < kClients; ++k) EXPECT_EQ(faults[k], "") << "client " << k;
    // Deletes the 200 MB file.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tevo::file_server
