/*
 * Tests MsgCompressor, which wraps payloads in gzip and unwraps them, along with its helpers for
 * whole Zelk messages. DecompressBinMsg returns a struct holding both data and an optional error,
 * so the tests check both together. Truncated streams keep the data they produced, bad headers log
 * a line and give no data, and output above kMaxDecompressedSize is refused outright. One instance
 * is also used by several threads at once.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <zlib.h>

#include "support/log_capture.hpp"
#include "zelk/compressor.hpp"

namespace corvane::zelk {
namespace {

// Fills n bytes from a seeded Mersenne Twister, so the data barely compresses yet is the same on
// every run. Each char keeps the low byte of a 32-bit draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Compressor, RoundTripsAnyBytes) {
  MsgCompressor c;
  // The inputs cover empty input, one byte, a long run, random data and embedded NUL bytes.
  for (const std::string& in : {std::string(), std::string("x"), std::string(100000, 'a'),
                                RandomBytes(70000, 1), std::string("\0\1\2", 3)}) {
    auto z = c.CompressBinMsg(in);
    ASSERT_TRUE(z);
    // gzip magic, deflate, no name or comment.
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    // Byte 3 is the flag byte, and bits 0x08 and 0x10 are the ones checked.
    EXPECT_EQ((*z)[3] & 0x18, 0);
    auto out = c.DecompressBinMsg(*z);
    EXPECT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(out.data, in);
  }
}

TEST(Compressor, ResultsAreIndependent) {
  auto c = NewMsgCompressor();
  auto a = c->CompressBinMsg("first payload");
  // The copy is taken before the second call, so the comparison below shows that the second
  // compression left the first result's bytes untouched.
  std::string copy = *a;
  auto b = c->CompressBinMsg(std::string(5000, 'z'));
  EXPECT_EQ(*a, copy);
  EXPECT_EQ(c->DecompressBinMsg(*a).data, "first payload");
  EXPECT_EQ(c->DecompressBinMsg(*b).data, std::string(5000, 'z'));
}

TEST(Compressor, BadHeaderIsLoggedAndGivesNoData) {
  testing::LogCapture cap;
  MsgCompressor c;
  // Plain JSON, an empty string and the bare two-byte magic must each fail and each log one line
  // with the shared prefix, which makes the count exactly 3.
  for (const std::string& in :
       {std::string(R"({"type":"a"})"), std::string(), std::string("\x1f\x8b", 2)}) {
    auto out = c.DecompressBinMsg(in);
    ASSERT_TRUE(out.error) << in;
    EXPECT_TRUE(out.data.empty());
  }
  EXPECT_EQ(cap.Count("Decompression error 1 .Err:"), 3u);
  EXPECT_TRUE(cap.Contains("Decompression error 1 .Err:gzip: invalid header"));
}

TEST(Compressor, TruncatedOrCorruptStreams) {
  MsgCompressor c;
  std::string in = RandomBytes(4000, 2) + std::string(60000, 'q');
  std::string z = *c.CompressBinMsg(in);

  // Dropping the last 4 bytes removes only the length field. All content still inflates, but the
  // stream ends early, so both data and error are set.
  auto cut = c.DecompressBinMsg(std::string_view(z).substr(0, z.size() - 4));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->text(), "unexpected EOF");
  EXPECT_EQ(cut.data, in);  // all content read, the length trailer is missing

  // Cutting the stream in half yields a non-empty prefix of the input together with the same
  // error.
  auto half = c.DecompressBinMsg(std::string_view(z).substr(0, z.size() / 2));
  ASSERT_TRUE(half.error);
  EXPECT_EQ(half.error->text(), "unexpected EOF");
  EXPECT_FALSE(half.data.empty());
  EXPECT_EQ(half.data, in.substr(0, half.data.size()));

  std::string bad = z;
  // The byte at size - 6 lies inside the stored checksum of the eight-byte trailer, so the
  // mismatch is found only after inflating.
  bad[bad.size() - 6] ^= 0x55;  // CRC-32
  auto crc = c.DecompressBinMsg(bad);
  ASSERT_TRUE(crc.error);
  EXPECT_EQ(crc.error->text(), "gzip: invalid checksum");

  // Two members read as one stream; trailing garbage is an error after the data.
  auto two = c.DecompressBinMsg(z + *c.CompressBinMsg("tail"));
  EXPECT_FALSE(two.error);
  EXPECT_EQ(two.data, in + "tail");
  // Bytes after a complete member that do not form a new member give an error, but the data
  // already read is kept.
  auto junk = c.DecompressBinMsg(z + "junk");
  ASSERT_TRUE(junk.error);
  EXPECT_EQ(junk.data, in);
}

TEST(Compressor, OutputIsCapped) {
  MsgCompressor c;
  // Exactly kMaxDecompressedSize bytes is accepted, so the limit is inclusive.
  std::string atLimit(kMaxDecompressedSize, 'a');
  auto ok = c.DecompressBinMsg(*c.CompressBinMsg(atLimit));
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.data.size(), kMaxDecompressedSize);

  // A bomb: a few KiB that would inflate to 16 MiB.
  auto bomb = c.CompressBinMsg(std::string(16u << 20, '\0'));
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 100000u);
  // Over the limit, the data is dropped entirely instead of being cut at the limit, and
  // DecompressZelkMsg likewise gives no message.
  auto out = c.DecompressBinMsg(*bomb);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Contains("exceeds the limit")) << out.error->text();
  EXPECT_TRUE(out.data.empty());
  EXPECT_FALSE(c.DecompressZelkMsg(*bomb).msg);
}

TEST(Compressor, ZelkMessages) {
  MsgCompressor c;
  // The check against SerializeToJson shows that CompressZelkMsg compresses exactly the message's
  // JSON text.
  ZelkMessage m = NewStrMapMessage("evt.a.b", "svc", StrMap{{"k", "<v>"}}, Props{{"p", "1"}});
  auto z = c.CompressZelkMsg(m);
  ASSERT_TRUE(z);
  EXPECT_EQ(c.DecompressBinMsg(*z).data, *m.SerializeToJson());
  auto back = c.DecompressZelkMsg(*z);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.msg->Value, m.Value);
  EXPECT_EQ(back.msg->UID, m.UID);

  // A message without "val_t" comes back with the parser's error.
  auto noValT = c.DecompressZelkMsg(*c.CompressBinMsg(R"({"type":"a","serv":"b"})"));
  // The message still comes back with the fields that did parse, alongside the error.
  ASSERT_TRUE(noValT.msg);
  ASSERT_TRUE(noValT.error);
  EXPECT_EQ(noValT.msg->Type, "a");

  // DecompressZelkMsg does not accept uncompressed JSON. It gives an error and no message.
  auto notGzip = c.DecompressZelkMsg(R"({"val_t":"null"})");
  EXPECT_FALSE(notGzip.msg);
  EXPECT_TRUE(notGzip.error);

  ZelkMessage nan;
  nan.Value = std::nan("");
  // NaN cannot be written as JSON, so compression returns no result.
  EXPECT_FALSE(c.CompressZelkMsg(nan));
}

TEST(Compressor, SharedBetweenThreads) {
  MsgCompressor c;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  // Four threads each run 50 round trips with their own seeds and sizes. Mismatches are counted
  // atomically instead of being asserted inside a thread.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        std::string in =
            RandomBytes(static_cast<size_t>(100 + i * 37), static_cast<uint32_t>(t * 1000 + i));
        auto z = c.CompressBinMsg(in);
        if (!z || c.DecompressBinMsg(*z).data != in) failures++;
      }
    });
  }
  // Clearing the vector joins every jthread, so the count is final before it is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvane::zelk
