// The encodings every record is built from.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>

#include "RBuffer.h"
#include "RCompress.h"
#include "RObjectWriter.h"

using rootio::RBuffer;
using rootio::RCompressor;
using rootio::RObjectWriter;

namespace {

std::vector<uint8_t> Bytes(const RBuffer& b) { return {b.Data(), b.Data() + b.Size()}; }

// Every 16-bit sample, at every position of the wide loops and their tails,
// must give the bytes of its double as a plain conversion and swap do: in
// each form of the conversion this CPU runs, and in the one Fill uses.
TEST(RBuffer, SamplesBecomeTheBigEndianDoublesTheyStandFor) {
  using Convert = void (*)(uint8_t*, const uint16_t*, size_t);
  std::vector<std::pair<const char*, Convert>> forms = {{"chosen", rootio::SamplesToBE},
                                                        {"scalar", rootio::SamplesToBEScalar},
                                                        {"sse2", rootio::SamplesToBESse2}};
#if defined(ROOTIO_SAMPLES_AVX2)
  if (rootio::kSamplesAvx2) forms.push_back({"avx2", rootio::SamplesToBEAvx2});
#endif
  std::vector<uint16_t> samples(65536 + 47);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 40503u);
  samples[3] = 0;  // zero has a word of its own; the stride skips it in the short runs
  std::vector<std::pair<size_t, size_t>> runs;  // offset, length
  for (size_t offset : {0, 1, 5}) runs.push_back({offset, samples.size() - offset});
  for (size_t n : {0, 1, 7, 8, 15, 16, 24, 31, 32, 33, 40, 47}) runs.push_back({2, n});
  for (const auto& [name, convert] : forms) {
    for (const auto& [offset, n] : runs) {
      std::vector<uint8_t> got(8 * n + 8, 0xAA), want(8 * n + 8, 0xAA);
      convert(got.data(), samples.data() + offset, n);
      for (size_t i = 0; i < n; ++i) {
        const double d = samples[offset + i];
        rootio::CopyToBE(want.data() + 8 * i, &d, 1, 8);
      }
      ASSERT_EQ(got, want) << name << ", offset " << offset << ", " << n << " samples";
    }
  }
}

TEST(RBuffer, BigEndianNumbersAndStrings) {
  RBuffer b;
  b.U16(0x0102);
  b.I32(-2);
  b.F32(1.0f);
  b.String("ab");
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{1, 2, 0xff, 0xff, 0xff, 0xfe, 0x3f, 0x80, 0, 0, 2, 'a', 'b'}));
  RBuffer s;
  s.String(std::string(300, 'x'));  // long form: 0xFF and a 32-bit length
  ASSERT_EQ(s.Size(), 305u);
  EXPECT_EQ(std::vector<uint8_t>(s.Data(), s.Data() + 5), (std::vector<uint8_t>{0xff, 0, 0, 1, 0x2c}));
}

TEST(RBuffer, ByteCountCoversVersionAndMembers) {
  RBuffer b;
  size_t at = b.BeginCount(2);
  b.I16(0);
  b.I16(1001);
  b.EndCount(at);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0x40, 0, 0, 6, 0, 2, 0, 0, 0x03, 0xe9}));
}

TEST(RObjectWriter, ClassTagsAndReferencesArePositionsFromTheKey) {
  RObjectWriter w(100);  // a key of 100 bytes precedes the payload
  int a = 0, b = 0;
  auto empty = [] {};
  w.Object(&a, "TX", empty);  // new class: count, 0xFFFFFFFF, "TX\0"
  w.Object(&b, "TX", empty);  // known class: count, 0x80000000 | (tag position + 2)
  w.Object(&a, "TX", empty);  // known object: its count position + 2
  w.Object(nullptr, "TX", empty);
  EXPECT_EQ(Bytes(w), (std::vector<uint8_t>{0x40, 0, 0, 7, 0xff, 0xff, 0xff, 0xff, 'T', 'X', 0,  //
                                            0x40, 0, 0, 4, 0x80, 0, 0, 106,                      //
                                            0, 0, 0, 102,                                        //
                                            0, 0, 0, 0}));
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& z, size_t size, int* blocks) {
  std::vector<uint8_t> out(size);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t in = 0, got = 0;
  *blocks = 0;
  while (in < z.size()) {
    size_t c = z[in + 3] | z[in + 4] << 8 | z[in + 5] << 16, u = z[in + 6] | z[in + 7] << 8 | z[in + 8] << 16;
    EXPECT_EQ(z[in], 'Z');
    EXPECT_EQ(z[in + 1], 'L');
    EXPECT_EQ(z[in + 2], 8);
    EXPECT_LE(u, RCompressor::kMaxBlock);
    size_t actual = 0;
    EXPECT_EQ(libdeflate_zlib_decompress(d, z.data() + in + 9, c, out.data() + got, u, &actual),
              LIBDEFLATE_SUCCESS);
    got += actual;
    in += 9 + c;
    ++*blocks;
  }
  libdeflate_free_decompressor(d);
  out.resize(got);
  return out;
}

constexpr rootio::Codec kCodecs[] = {rootio::Codec::kZlib, rootio::Codec::kFast, rootio::Codec::kDense};

TEST(RCompressor, BlocksOfAtMost16MiBWithROOTsHeader) {
  std::vector<uint8_t> in(RCompressor::kMaxBlock + 1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i / 64);
  for (rootio::Codec codec : kCodecs) {
    SCOPED_TRACE(static_cast<int>(codec));
    RCompressor c(101);
    std::vector<uint8_t> out;
    size_t n = c.Compress(in.data(), in.size(), out, 5, codec);  // after 5 bytes kept for a key
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, in.size());
    out.erase(out.begin(), out.begin() + 5);
    out.resize(n);
    int blocks = 0;
    EXPECT_EQ(Inflate(out, in.size(), &blocks), in);
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(out[9], 0x78);  // zlib stream header
  }
}

// The zlib codec gives zlib's own stream for the level, as ROOT writes it,
// block after block from one reused state.
TEST(RCompressor, ZlibCodecIsZlibsStreamForTheLevel) {
  std::vector<uint8_t> in(100000);
  std::mt19937 rng(3);
  for (uint8_t& v : in) v = static_cast<uint8_t>(rng() % 16);
  for (int setting : {101, 106}) {
    RCompressor c(setting);
    for (int round = 0; round < 2; ++round) {
      std::vector<uint8_t> out;
      size_t n = c.Compress(in.data(), in.size(), out, 0, rootio::Codec::kZlib);
      ASSERT_GT(n, 9u);
      uLongf zn = compressBound(static_cast<uLong>(in.size()));
      std::vector<uint8_t> z(zn);
      ASSERT_EQ(compress2(z.data(), &zn, in.data(), static_cast<uLong>(in.size()), setting % 100), Z_OK);
      z.resize(zn);
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + 9, out.begin() + static_cast<long>(n)), z) << setting;
    }
  }
}

TEST(RCompressor, StoresWhenCompressionDoesNotShorten) {
  std::vector<uint8_t> noise(4000);
  std::mt19937 rng(1);
  for (uint8_t& v : noise) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> tiny = {1, 2, 3};
  std::vector<uint8_t> zeros(4000, 0);
  for (rootio::Codec codec : kCodecs) {
    SCOPED_TRACE(static_cast<int>(codec));
    std::vector<uint8_t> out;
    EXPECT_EQ(RCompressor(101).Compress(noise.data(), noise.size(), out, 0, codec), 0u);
    EXPECT_EQ(RCompressor(101).Compress(tiny.data(), tiny.size(), out, 0, codec), 0u);
    EXPECT_EQ(RCompressor(0).Compress(zeros.data(), zeros.size(), out, 0, codec), 0u);  // setting 0: never
    EXPECT_GT(RCompressor(101).Compress(zeros.data(), zeros.size(), out, 0, codec), 0u);
  }
}

}  // namespace
