/*
 * Helpers shared by the plug-in tests: hex conversion, loading JSON vector files from the source
 * tree's fixtures, and a scripted environment that makes a plug-in's randomness, clock, xorshift
 * state and shared ids reproducible. A test builds a ScriptedCase from one vector case, which
 * installs a seeded ScriptedStream as the random source along with a fixed clock and scripted
 * rand. It then builds CaseServerInfo from the case's server_info and passes its args to the
 * plug-in. After each call, ScriptedStream::pos and XorShiftHex report how much randomness was
 * drawn and the xorshift state, for comparison with the vector. RunPython spawns python3 with
 * stdin, stdout and stderr routed through temporary files.
 */
#pragma once
// Shared pieces of the plug-in tests: hex, the vector files, the scripted
// inputs the vectors were made with, and a runner for the oracle's Python
// tools.

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/json/Reader.h"
#include "relay/ciphers/ByteBuffer.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/AuthData.h"
#include "relay/plugins/Obfs.h"
#include "relay/plugins/PluginTestHooks.h"
#include "tests/support/BoundedWait.h"

extern char** environ;

// Reads two characters at a time as one base-16 byte, so "0aff" gives {0x0a, 0xff}. An odd
// trailing character is dropped and an empty string gives an empty vector, while a non-hex pair
// makes std::stoul throw.
inline std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high nibble, then the low nibble, in lowercase, so byte 0x3c becomes "3c"; the vector
// files' hex must be lowercase to compare equal.
inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string ToHex(const ByteBuffer& b) { return ToHex(b.data(), b.size()); }
inline std::string ToHex(const std::vector<uint8_t>& b) { return ToHex(b.data(), b.size()); }

inline Json::Value LoadVectors(const std::string& file) {
    // The path is rooted at LARKMOOR_SOURCE_DIR, so the fixtures are found whatever the working
    // directory is.
    std::ifstream in(std::string(LARKMOOR_SOURCE_DIR) + "/tests/fixtures/plugins/" + file);
    std::stringstream text;
    text << in.rdbuf();
    Json::Value root;
    Json::Reader reader;
    // A missing or unparsable file yields a null value whose "cases" has size zero, which the
    // callers' ASSERT_GT then reports.
    if (!reader.parse(text.str(), root, false)) root = Json::Value();
    return root;
}

// The byte stream of a seed: block k is SHA-256(seed || k as 4 LE bytes).
class ScriptedStream {
public:
    explicit ScriptedStream(std::vector<uint8_t> seed) : seed_(std::move(seed)) {}
    // Works byte by byte: pos_/32 picks the block and pos_%32 the byte within it. A block is
    // hashed only when pos_ crosses into a new one, so pos 40 reads byte 8 of SHA-256(seed || 01
    // 00 00 00). Each call continues where the last one stopped.
    void Fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i, ++pos_) {
            const uint64_t block = pos_ / 32;
            if (block != block_index_) {
                std::vector<uint8_t> input = seed_;
                // Appends the block index least-significant byte first, giving the layout the
                // class comment describes.
                for (int b = 0; b < 4; ++b) input.push_back(static_cast<uint8_t>(block >> (8 * b)));
                CryptoPP::SHA256().CalculateDigest(block_, input.data(), input.size());
                block_index_ = block;
            }
            out[i] = block_[pos_ % 32];
        }
    }
    // Adapts Fill to a C-style callback with a context pointer, the form
    // ScopedRandomSourceForTesting is given.
    static void Source(uint8_t* out, size_t n, void* self) {
        static_cast<ScriptedStream*>(self)->Fill(out, n);
    }
    // Total bytes handed out so far; tests compare it with the vector's rng_pos to check how much
    // randomness each call consumed.
    uint64_t pos() const { return pos_; }

private:
    std::vector<uint8_t> seed_;
    uint64_t pos_ = 0;
    // UINT64_MAX matches no reachable block, so the first Fill always computes block 0.
    uint64_t block_index_ = UINT64_MAX;
    uint8_t block_[32] = {};
};

// The shared CAuthData, created once before any script is installed.
inline CAuthData* SharedAuth() {
    static CAuthData* data = CAuthData::GetInstance();
    return data;
}

// Installs every scripted input of one vector case for the object's life.
class ScriptedCase {
public:
    // Members start in declaration order, so stream_ exists before source_ takes its address;
    // reordering the fields would hand source_ a pointer to an unbuilt stream.
    explicit ScriptedCase(const Json::Value& c)
        : auth_(SharedAuth()),
          stream_(Hex(c["seed"].asString())),
          source_(&ScriptedStream::Source, &stream_),
          clock_(1000000, static_cast<uint32_t>(c["clock"].asDouble())) {
        // These ids are written into the shared CAuthData and are not restored by the destructor,
        // so every case must set its own.
        auth_->client_id = static_cast<uint32_t>(c["client_id"].asDouble());
        auth_->connection_id = static_cast<uint32_t>(c["connection_id"].asDouble());
        // The two 64-bit xorshift words arrive as hex strings, since a JSON number, being a
        // double, cannot hold every 64-bit value exactly.
        SetXorShiftStateForTesting(std::stoull(c["xorshift"][0].asString(), nullptr, 16),
                                   std::stoull(c["xorshift"][1].asString(), nullptr, 16));
    }
    // Puts a fixed xorshift state back so the next case does not start from this one's leftover
    // state. The scoped members then undo the rand, clock and random source in reverse declaration
    // order.
    ~ScriptedCase() { SetXorShiftStateForTesting(0x10000000ULL, 0xFFFFFFFFULL); }
    ScriptedStream& stream() { return stream_; }
    CAuthData* auth() { return auth_; }

private:
    CAuthData* auth_;
    ScriptedStream stream_;
    ScopedRandomSourceForTesting source_;
    ScopedClockForTesting clock_;
    ScopedScriptedCRandForTesting crand_;
};

inline std::string XorShiftHex() {
    uint64_t s0 = 0, s1 = 0;
    GetXorShiftState(s0, s1);
    // 32 hex digits plus the terminator fit in 40 bytes.
    char text[40];
    // Each word is zero-padded to 16 digits, so the text equals the vector's two words joined.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(s0),
                  static_cast<unsigned long long>(s1));
    return text;
}

// The server information of a vector case, with its byte arrays kept alive.
struct CaseServerInfo {
    std::vector<uint8_t> iv, key;
    SSRServerInfoArgs args;
    // args.iv and args.key point into this object's own iv and key, so args stays usable only
    // while this object lives.
    explicit CaseServerInfo(const Json::Value& s, CAuthData* shared) {
        iv = Hex(s["iv"].asString());
        key = Hex(s["key"].asString());
        args.host = s["host"].asString();
        args.port = static_cast<uint16_t>(s["port"].asInt());
        args.param = s["param"].asString();
        args.shared_data = shared;
        args.iv = iv.data();
        args.iv_len = static_cast<int32_t>(iv.size());
        args.key = key.data();
        args.key_len = static_cast<int32_t>(key.size());
        args.tcp_mss = static_cast<uint16_t>(s["tcp_mss"].asInt());
        args.head_len = s["head_len"].asInt();
        args.overhead = static_cast<uint16_t>(s["overhead"].asInt());
        args.buffer_size = static_cast<uint32_t>(s["buffer_size"].asDouble());
    }
};

// Runs python3 with args, stdin from a file, stdout captured; returns the
// exit status (-1 when it could not start).
inline int RunPython(const std::vector<std::string>& args, const std::vector<uint8_t>& input,
                     std::string& output, std::string* error = nullptr) {
    // mkstemp rewrites the XXXXXX in place, so these must be writable arrays.
    char in_path[] = "/tmp/lk-plugins-in-XXXXXX";
    char out_path[] = "/tmp/lk-plugins-out-XXXXXX";
    char err_path[] = "/tmp/lk-plugins-err-XXXXXX";
    const int in_fd = mkstemp(in_path), out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) return -1;
    if (!input.empty() && write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return -1;
    // The child inherits this descriptor together with its offset, so rewinding is what lets
    // python3 read the input from the start.
    lseek(in_fd, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<std::string> all = {"/usr/bin/python3"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // string::data gives the writable char* that argv needs; the strings in all must outlive the
    // spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    // posix_spawn takes a path and does no search, so python3 must be at /usr/bin/python3. The
    // wait is bounded at 120 seconds, and a timeout is only reported on stderr.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
        !bounded::ChildEnded(pid, &status, std::chrono::seconds(120)))
        std::fprintf(stderr, "%s\n", bounded::RanOut("the Python oracle", std::chrono::seconds(120)).c_str());
    posix_spawn_file_actions_destroy(&actions);
    auto slurp = [](const char* path) {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // The files are read back before they are closed and unlinked.
    output = slurp(out_path);
    if (error) *error = slurp(err_path);
    close(in_fd);
    close(out_fd);
    close(err_fd);
    unlink(in_path);
    unlink(out_path);
    unlink(err_path);
    // pid is -1 unless posix_spawn set it; a child ended by a signal also gives -1, otherwise the
    // result is its exit code.
    return pid < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}
