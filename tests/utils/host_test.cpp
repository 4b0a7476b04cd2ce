/*
 * Checks the host helpers against temporary files, a loopback socket and OpenSSL. The tests cover
 * topic filter matching, reading a serial from a cpuinfo-style file and picking the backend
 * version from two marker files. They also cover the AES-GCM token SignString makes, bounded
 * whole-file reads, atomic replacement with its temp-file cleanup, the MQTT log adapter's line
 * format and the connection checker's reports. Dir gives each test a fresh directory that its
 * destructor removes, so files made with Dir::Write end with the test. Base64UrlDecode and Decrypt
 * undo SignString through OpenSSL directly, so the token is checked by code that does not share
 * its implementation.
 */
#include "utils/host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/log_capture.hpp"
#include "utils/internet/connection_checker.hpp"

using namespace std::chrono_literals;

namespace corvane {
namespace {

// A private directory under the test temp dir, removed afterwards.
struct Dir {
  std::string path;
  // mkdtemp fills in the trailing XXXXXX in place and creates the directory, so it needs a
  // writable buffer; the string's data() is that buffer, and the pointer it returns is the same
  // filled-in name.
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-host-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // remove_all also takes whatever the tests wrote inside, including any temp files left by
  // WriteFileAtomic.
  ~Dir() { std::filesystem::remove_all(path); }
  // The stream is a temporary, so the file is flushed and closed before the path is returned;
  // binary mode writes the content byte for byte, embedded newlines included.
  std::string Write(const std::string& name, std::string_view content) const {
    auto p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// The cases expect MQTT-style filters: '+' matches exactly one level, which may be empty, so 'a/+'
// takes 'a/' but not 'a'. '#' matches the rest including nothing, so 'a/#' takes 'a' itself, and
// matching is case-sensitive. For example '+/mt:rsp/rt:cloud/#' accepts '/mt:rsp/rt:cloud/x'
// because the empty first level fills '+'.
TEST(RouteIncludesTopic, Table) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b/C", false},
      {"a/b/c", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/#", "b/c", false},
      {"#", "anything/at/all", true},
      {"+/mt:rsp/rt:cloud/#", "/mt:rsp/rt:cloud/x", true},
      {"+/mt:rsp/rt:cloud/#", "pt:j1/mt:rsp/rt:cloud", true},
      {"a/+", "a", false},
      {"a/+", "a/", true},
      {"a/+", "a/b/c", false},
      {"a/+/c", "a/x/c", true},
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out/ad:2", true},
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out", false},
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out/ad:2/x", false},
      {"", "", true},
      {"", "a", false},
  };
  // The cases have no names, so the filter and topic are streamed to identify a failing row.
  for (const auto& c : cases)
    EXPECT_EQ(RouteIncludesTopic(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
}

// The cases expect the first line that splits on ': ' into exactly two parts, whose key is
// 'Serial' once trimmed. Its value comes back untrimmed, trailing spaces kept. 'Serial: a: b' has
// three parts and is skipped for the later line, and 'Serial\t:nocolonblank' never splits.
TEST(CpuSerial, ParsesTheFirstTwoPartSerialLine) {
  Dir dir;
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"processor\t: 0\nSerial\t\t: 00000000c0ffee01  \nRevision\t: a020d3\n",
       "00000000c0ffee01  "},
      {"Serial: a: b\nSerial\t: second\n", "second"},
      {"Hardware\t: BCM2835\n", ""},
      {"Serial\t:nocolonblank\n", ""},
      {"", ""},
  };
  // Each case overwrites the same cpuinfo file, so one file at a time is read.
  for (const auto& c : cases)
    EXPECT_EQ(GetCpuSerialNumber(dir.Write("cpuinfo", c.content)), c.want) << c.content;
  // A missing file gives an empty serial rather than an error.
  EXPECT_EQ(GetCpuSerialNumber(dir.path + "/missing"), "");
  // A line beyond the scanner's limit ends the search.
  EXPECT_EQ(GetCpuSerialNumber(dir.Write("long", std::string(70000, 'x') + "\nSerial\t: 1\n")), "");
}

// The sequence shows the rule: 1 only while neither os-version nor hub_id exists, and 2 as soon as
// either one does.
TEST(BackendVersion, FromTheHubFiles) {
  Dir dir;
  auto os = dir.path + "/os-version";
  auto hub = dir.path + "/hub_id";
  EXPECT_EQ(GetBackendVersion(os, hub), 1);
  dir.Write("hub_id", "h");
  EXPECT_EQ(GetBackendVersion(os, hub), 2);
  // hub_id is removed so the next call sees os-version alone.
  std::filesystem::remove(hub);
  dir.Write("os-version", "1");
  EXPECT_EQ(GetBackendVersion(os, hub), 2);
  dir.Write("hub_id", "h");
  EXPECT_EQ(GetBackendVersion(os, hub), 2);
  // A check that fails for another reason than "does not exist" counts as present.
  auto notDir = dir.Write("plain", "x");
  // A path under a regular file makes the existence check fail with a not-a-directory error rather
  // than no-such-file.
  EXPECT_EQ(GetBackendVersion(notDir + "/a", notDir + "/b"), 2);
}

// Maps the URL-safe alphabet back to the standard one, then decodes with EVP_DecodeBlock, which
// counts '=' padding as output bytes. The trailing pad count is therefore subtracted: a
// 4-character group ending in one '=' yields 3 from the block decode and 2 after the pad is taken
// off.
std::vector<unsigned char> Base64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Every 4 input characters give at most 3 bytes, so the input length is always enough room.
  std::vector<unsigned char> out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // A negative count means the text is not valid base64; the empty result then fails the caller's
  // size check.
  if (n < 0) return {};
  // The pad is read from the end of the whole string, which fits the single encoded value
  // SignString returns.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Treats raw as a 12-byte nonce, the ciphertext, then a 16-byte GCM tag, and picks AES-128, 192 or
// 256 by key length. The 28 is those 12 plus 16 bytes: for 'hub-0001' raw holds 36 bytes and plain
// gets 8. The plaintext is returned only when the tag checks out.
std::string Decrypt(const std::vector<unsigned char>& raw, std::string_view key) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(raw.size() - 28, '\0');
  int len = 0, fin = 0;
  // The first init gives only the cipher, so the IV length can be set to 12 before the second init
  // supplies the key and the nonce at the start of raw.
  EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     raw.data());
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, raw.data() + 12,
                    static_cast<int>(plain.size()));
  // The tag has to be set after the ciphertext is fed in and before DecryptFinal, which is where
  // GCM verifies it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                      const_cast<unsigned char*>(raw.data() + raw.size() - 16));
  int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 ? plain : "<tag mismatch>";
}

// Every AES key size is paired with a short, an empty and a long text. Two calls on the same input
// must differ, showing a new nonce each time. The token must be padded URL-safe base64 (length a
// multiple of 4, no '+' or '/') and decode to nonce, ciphertext and tag, 12 + n + 16 bytes.
TEST(SignString, DecryptsBackWithTheKey) {
  for (std::string key : {std::string(16, 'k'), std::string(24, 'm'), std::string(32, 'n')}) {
    for (std::string text : {std::string("hub-0001"), std::string(), std::string(100, 'z')}) {
      auto a = SignString(text, key);
      auto b = SignString(text, key);
      ASSERT_TRUE(a && b);
      EXPECT_NE(*a, *b);  // fresh nonce each time
      EXPECT_EQ(a->size() % 4, 0u);
      EXPECT_EQ(a->find_first_of("+/"), std::string::npos);
      auto raw = Base64UrlDecode(*a);
      ASSERT_EQ(raw.size(), 12 + text.size() + 16);
      EXPECT_EQ(Decrypt(raw, key), text);
    }
  }
  auto raw = Base64UrlDecode(*SignString("hub", std::string(16, 'k')));
  // With 'hub' the ciphertext sits at bytes 12 to 14, so byte 13 is ciphertext and one flipped bit
  // must fail the tag check.
  raw[13] ^= 1;
  EXPECT_EQ(Decrypt(raw, std::string(16, 'k')), "<tag mismatch>");
}

// Zero, 10 and the lengths next to 16 and 32 are refused, and the error names the rejected length.
TEST(SignString, RejectsOtherKeySizes) {
  for (size_t n : {0, 10, 15, 17, 33}) {
    auto r = SignString("hub", std::string(n, 'k'));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

// The default limit takes a 10000-byte file, and a limit equal to the file size still succeeds
// while one byte less fails, so the limit is inclusive.
TEST(ReadWholeFile, ContentOrTheReason) {
  Dir dir;
  const std::string big(10000, 'x');
  const std::string file = dir.Write("f", big);
  auto text = ReadWholeFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
  EXPECT_TRUE(ReadWholeFile(file, big.size()));

  struct Case {
    std::string path;
    size_t maxBytes;
    std::string error;
  } cases[] = {
      {dir.path + "/missing", 100, "open " + dir.path + "/missing: No such file or directory"},
      {dir.path, 100, "read " + dir.path + ": Is a directory"},
      {file, big.size() - 1, "read " + file + ": File too large"},
  };
  // Each error keeps the step that failed, the path and the system error text: opening a directory
  // succeeds and only the read fails.
  for (const auto& c : cases) {
    auto r = ReadWholeFile(c.path, c.maxBytes);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The given mode replaces the old file's mode (0644 becomes 0600), and a new file gets the mode
// asked for.
TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemp) {
  Dir dir;
  auto p = dir.Write("f.json", "old");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, "new content", 0600));
  std::ifstream in(p);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "new content");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(WriteFileAtomic(dir.path + "/g.json", "", 0664));
  ::stat((dir.path + "/g.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0664);
  // Only f.json and g.json may remain, so the temp file used for each replacement is gone
  // afterwards.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++n;
  EXPECT_EQ(n, 2u);
  // A missing parent directory makes the write fail rather than creating the path.
  EXPECT_FALSE(WriteFileAtomic(dir.path + "/no/such/dir/f", "x", 0600));
}

TEST(WriteFileAtomic, RemovesOnlyItsOwnStaleTemps) {
  namespace fs = std::filesystem;
  Dir dir;
  auto p = dir.Write("f.json", "old");
  // An hour back is old enough for the cleanup to remove a file, while one just written is not.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Left {
    const char* name;
    bool aged;
    bool kept;
  } cases[] = {
      {".f.json.tmp-a1b2c3", true, false},  // left by a kill: removed
      {".f.json.tmp-d4e5f6", false, true},  // may be another save in progress
      {".g.json.tmp-a1b2c3", true, true},   // another file's
      {".f.json.tmp-a1b2c3d", true, true},  // not a temp name of ours
      {"f.json.tmp-a1b2c3", true, true},
  };
  for (const auto& c : cases) {
    dir.Write(c.name, "partial");
    // Only the aged cases get their time set back; the others keep the time they were written.
    if (c.aged) fs::last_write_time(dir.path + "/" + c.name, old);
  }
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path + "/" + c.name), c.kept) << c.name;
}

// Println joins its arguments with spaces and Printf fills fmt-style braces. Both prefix 'MQTT
// library log: ' and log at the level the adapter was built with, shown by spdlog's level names.
TEST(MqttLoggerAdapter, PrefixesAndLevels) {
  testing::LogCapture cap;
  MqttLoggerAdapter warn(spdlog::level::warn);
  MqttLoggerAdapter err(spdlog::level::err);
  warn.Println("connection", "lost", 3);
  err.Printf("code {} on {}", 5, "tcp://127.0.0.1:1");
  auto lines = cap.LinesWithLevel();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning MQTT library log: connection lost 3");
  EXPECT_EQ(lines[1], "error MQTT library log: code 5 on tcp://127.0.0.1:1");
}

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. A
// live Listener gives a port that accepts, and the port of one already destroyed is expected to
// refuse.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The checker reports through the log rather than a return value, so both outcomes are read from
// LogCapture. The failure line carries the dial error and the configured timeout.
TEST(ConnectionChecker, ReportsAvailability) {
  Listener open;
  int closedPort = 0;
  {
    Listener gone;
    closedPort = gone.port;
  }
  {
    testing::LogCapture cap;
    internet::ConnectionChecker({"tcp", "127.0.0.1:" + std::to_string(open.port), 2s})
        .CheckConnection();
    EXPECT_TRUE(cap.Contains("Internet connection checker: Connection is available"));
  }
  {
    testing::LogCapture cap;
    internet::ConnectionChecker({"tcp", "127.0.0.1:" + std::to_string(closedPort), 2s})
        .CheckConnection();
    auto lines = cap.LinesWithLevel();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "error Internet connection checker: Connection is not available error=\"dial tcp "
        "127.0.0.1:"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Connection refused\" timeout=2s")) << lines[0];
  }
  // An unknown network name, an address with no port and a tcp6 dial to an IPv4 address each make
  // Dial fail.
  for (const auto& cfg : std::vector<internet::ConnectionCheckerConfig>{
           {"ipx", "127.0.0.1:1", 1s}, {"tcp", "127.0.0.1", 1s}, {"tcp6", "127.0.0.1:1", 1s}}) {
    EXPECT_FALSE(internet::ConnectionChecker(cfg).Dial()) << cfg.Network << " " << cfg.Address;
  }
  // A UDP dial sends nothing, so it succeeds with nothing bound on the port.
  EXPECT_TRUE(internet::ConnectionChecker({"udp", "127.0.0.1:9", 1s}).Dial());
}

}  // namespace
}  // namespace corvane
