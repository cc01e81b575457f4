/*
 * Checks both container builders, CFileBuilder and CFileBuilderCompressBase64, against an
 * independent openssl shell fixture. The fixture builds containers that the builders must read,
 * and decrypts containers the builders write. Single-byte corruptions at fixed offsets must each
 * give a set status, in the plain record and in the base64 text. Further tests cover zero-length
 * data, raw mode, the state left after failed reads and writes, and an open error that shows a
 * message box only on request. Each test works in its own temporary folder, and WriteWith and
 * ReadWith make a fresh builder from a wide path each time, so no builder state carries from
 * writing to reading.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "foundation/Base64.h"
#include "foundation/FileBuilder.h"
#include "foundation/FileBuilderCompressBase64.h"
#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"

namespace {

class FileBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lk-container-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The builders take wide paths, so the UTF-8 test paths are converted first.
    static std::wstring W(const std::string& s) { return Utf8ToWideString(s); }

    static void Store(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs the independent openssl fixture; true on exit status 0.
    static bool Fixture(const std::string& mode, const std::string& variant, const std::string& in,
                        const std::string& out) {
        // Every path is wrapped in single quotes for the shell, and the fixture is given the
        // shipped deployment file through DEPLOYMENT_INI.
        std::string cmd = "DEPLOYMENT_INI='" LARKMOOR_SOURCE_DIR
                          "/config/deployment.ini' '" LARKMOOR_SOURCE_DIR
                          "/tests/fixtures/foundation/container.sh' " +
                          mode + " " + variant + " '" + in + "' '" + out + "'";
        int rc = std::system(cmd.c_str());
        // std::system returns -1 when no shell could be started; otherwise its result is a wait
        // status.
        return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }

    template <class Builder>
    std::string WriteWith(const std::string& name, const std::string& plain) {
        // Open(false) opens for writing, and Write returns 0 on success; the file is closed when b
        // goes out of scope, before the path is returned.
        Builder b(W(Path(name)).c_str());
        EXPECT_TRUE(b.Open(false));
        EXPECT_EQ(b.Write(plain.data(), int(plain.size())), 0);
        return Path(name);
    }

    // Reads `path` with a fresh builder; returns the status and the text.
    template <class Builder>
    int ReadWith(const std::string& path, std::string* text = nullptr) {
        Builder b(W(path).c_str());
        if (!b.Open(true)) return b.GetStatus();
        char* data = b.Read();
        if (text) *text = data ? std::string(data, size_t(b.GetDataLength())) : std::string();
        // Read returns null exactly when the status is non-zero, in every case the tests run.
        EXPECT_EQ(data == nullptr, b.GetStatus() != 0);
        return b.GetStatus();
    }

    std::string dir_;
    // The text mixes a CRLF line, an LF line, 3000 filler bytes and a three-byte UTF-8 sequence,
    // so line endings and non-ASCII bytes must survive unchanged.
    const std::string plain_ =
        std::string("first line\r\n[rules]\n") + std::string(3000, 'x') + "\xE4\xB8\xAD end";
};

TEST_F(FileBuilderTest, ReadsContainersBuiltByOpenssl) {
    Store(Path("plain.txt"), plain_);
    struct {
        const char* variant;
        bool base64;
    } cases[] = {{"v2", false}, {"v1", false}, {"gzip64", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.variant);
        std::string out = Path(std::string("fixture-") + c.variant);
        ASSERT_TRUE(Fixture("build", c.variant, Path("plain.txt"), out));
        std::string text;
        int status =
            c.base64 ? ReadWith<CFileBuilderCompressBase64>(out, &text) : ReadWith<CFileBuilder>(out, &text);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(text, plain_);
    }
}

TEST_F(FileBuilderTest, OurOutputDecryptsWithOpenssl) {
    WriteWith<CFileBuilder>("ours-v2", plain_);
    ASSERT_TRUE(Fixture("decrypt", "v2", Path("ours-v2"), Path("back-v2")));
    EXPECT_EQ(Load(Path("back-v2")), plain_);
    // A written container is always 47 bytes longer than its text; a zero-length write gives a
    // 47-byte file below.
    EXPECT_EQ(Load(Path("ours-v2")).size(), plain_.size() + 47);

    WriteWith<CFileBuilderCompressBase64>("ours-gz", plain_);
    std::string text = Load(Path("ours-gz"));
    // The base64 text must hold no line breaks, since a break inside it gives status 8.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(Fixture("decrypt", "gzip64", Path("ours-gz"), Path("back-gz")));
    EXPECT_EQ(Load(Path("back-gz")), plain_);
}

TEST_F(FileBuilderTest, EachCorruptionGivesItsStatus) {
    const std::string good = Load(WriteWith<CFileBuilder>("good", plain_));
    auto mutate = [&](std::function<void(std::string&)> f) {
        std::string s = good;
        f(s);
        return s;
    };
    auto setLength = [](std::string& s, uint32_t n) {
        // The payload length is stored as four little-endian bytes at offsets 39 to 42.
        for (int i = 0; i < 4; ++i) s[39 + i] = char(n >> (8 * i));
    };
    struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"upper-case tag", mutate([](std::string& s) { s.replace(8, 15, "QUARRYSTEPFILE#"); }), 0},
        {"magic", mutate([](std::string& s) { s[0] = 'X'; }), 1},
        {"version second byte", mutate([](std::string& s) { s[5] = 2; }), 2},
        {"version 02 01 01 02", mutate([](std::string& s) { s[7] = 2; }), 2},
        {"unknown major decrypts with zero key", mutate([](std::string& s) { s[4] = 3; }), 6},
        {"tag", mutate([](std::string& s) { s[10] = '!'; }), 3},
        {"trailer", mutate([](std::string& s) { s[s.size() - 2] = 'X'; }), 4},
        {"payload bit", mutate([](std::string& s) { s[50] ^= 1; }), 6},
        {"digest", mutate([](std::string& s) { s[23] ^= 1; }), 6},
        {"length zero", mutate([&](std::string& s) { setLength(s, 0); }), 8},
        {"length negative", mutate([&](std::string& s) { setLength(s, 0x80000000u); }), 8},
        {"length past the end", mutate([&](std::string& s) { setLength(s, uint32_t(s.size())); }), 8},
        {"shorter than the header", good.substr(0, 30), 8},
        {"three bytes", good.substr(0, 3), 1},
        {"empty file", "", 5},
    };
    // Status 0 for the upper-case tag shows that the tag check ignores case. A length of
    // 0x80000000 is refused as negative, and 30 bytes give status 8 while 3 bytes give status 1.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store(Path("case"), c.bytes);
        EXPECT_EQ(ReadWith<CFileBuilder>(Path("case")), c.status);
    }
}

TEST_F(FileBuilderTest, PackedCorruptionsGiveTheirStatus) {
    const std::string good = Load(WriteWith<CFileBuilderCompressBase64>("good", plain_));
    const std::string record = Base64Decode(good);
    // Decoding, changing the record and encoding again keeps the base64 valid, so the change
    // reaches the checks inside the record.
    auto recode = [&](std::function<void(std::string&)> f) {
        std::string r = record;
        f(r);
        return Base64Encode(r.data(), r.size());
    };
    struct {
        const char* name;
        std::string text;
        int status;
    } cases[] = {
        {"as written", good, 0},
        {"not base64", "!!!!", 10},
        {"line break in the middle", good.substr(0, 40) + "\n" + good.substr(40), 8},
        {"first version byte 03", recode([](std::string& r) { r[4] = 3; }), 2},
        {"version 01 reads with the phrase key", recode([](std::string& r) { r[4] = 1; }), 9},
        {"payload not gzip", recode([](std::string& r) { r[45] ^= 0x55; }), 9},
        {"digest", recode([](std::string& r) { r[30] ^= 1; }), 6},
        {"empty", "", 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store(Path("case"), c.text);
        EXPECT_EQ(ReadWith<CFileBuilderCompressBase64>(Path("case")), c.status);
    }
}

TEST_F(FileBuilderTest, ZeroBytesRawModeAndState) {
    // Zero bytes make a bare 47-byte record that no reader accepts.
    WriteWith<CFileBuilder>("zero", "");
    EXPECT_EQ(Load(Path("zero")).size(), 47u);
    // Zero bytes give the same status 8 as a length field set to zero.
    EXPECT_EQ(ReadWith<CFileBuilder>(Path("zero")), 8);

    // Raw mode passes bytes through both ways.
    {
        CFileBuilderCompressBase64 b(W(Path("raw")).c_str());
        // In raw mode the same object writes the text as it is and reads it back after a second
        // Open(true).
        b.SetRaw(1);
        ASSERT_TRUE(b.Open(false));
        b.Write("plain text", 10);
        ASSERT_TRUE(b.Open(true));
        ASSERT_NE(b.Read(), nullptr);
        // GetData ends with a NUL here, as EXPECT_STREQ requires.
        EXPECT_STREQ(b.GetData(), "plain text");
        EXPECT_EQ(b.GetDataLength(), 10);
    }

    // No open file: status 5 and the previous data stays; a failed read on
    // an open file drops it and keeps the file's version bytes.
    std::string good = Load(WriteWith<CFileBuilder>("good", plain_));
    // The fourth version byte set to 9 makes the reader return status 2.
    good[7] = 9;
    Store(Path("badversion"), good);
    CFileBuilder b(W(Path("good")).c_str());
    // Before any Open, Read gives null with status 5, and Write gives 7.
    EXPECT_EQ(b.Read(), nullptr);
    EXPECT_EQ(b.GetStatus(), 5);
    EXPECT_EQ(b.Write("x", 1), 7);
    ASSERT_TRUE(b.Open(true));
    ASSERT_NE(b.Read(), nullptr);
    CFileBuilder other(W(Path("badversion")).c_str());
    ASSERT_TRUE(other.Open(true));
    EXPECT_EQ(other.Read(), nullptr);
    EXPECT_EQ(other.GetStatus(), 2);
    // After the failed read the version bytes keep the file's 9, and no data is kept.
    EXPECT_EQ(other.GetVersion()[3], 9);
    EXPECT_EQ(other.GetData(), nullptr);
}

TEST_F(FileBuilderTest, OpenFailureShowsErrorOnlyWhenAsked) {
    // The recording sink takes the place of real message boxes while scoped is alive, so the boxes
    // can be counted.
    platform::RecordingMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    CFileBuilder b(W(Path("missing/agent.dat")).c_str());
    EXPECT_FALSE(b.Open(true));
    EXPECT_EQ(b.GetStatus(), 5);
    EXPECT_TRUE(sink.Boxes().empty());
    // Only a second argument of 1 shows a box; the call without it above shows none.
    EXPECT_FALSE(b.Open(true, 1));
    ASSERT_EQ(sink.Boxes().size(), 1u);
    EXPECT_EQ(sink.Boxes()[0].caption, L"Open file in CFileBuilder::Open");
    EXPECT_EQ(
        sink.Boxes()[0].text.rfind(L"Open file " + W(Path("missing/agent.dat")) + L" error, error msg: ", 0),
        0u);
}

}  // namespace
