// The raw-file reader and the layout walker of the codec library.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/kvtcodec/Codec.h"

namespace {

// Builds an encoded aggregate of three hits on channels 0, 4 and 8, so the blocks belong to pairs
// 0, 2 and 4. Only the energy varies between calls; the walker test relies on these channels for
// its mask and pair numbers.
std::vector<uint8_t> OneAggregate(uint32_t energy) {
  std::vector<kvtcodec::Hit> hits(3);
  for (size_t i = 0; i < hits.size(); ++i) {
    hits[i].channel = unsigned(4 * i);
    hits[i].time = 100 + i;
    hits[i].energy = uint16_t(energy);
  }
  std::vector<uint8_t> out;
  kvtcodec::EncodeAggregate(hits, {}, out);
  return out;
}

// A file of `bytes` in the temporary folder, removed with the object.
struct TempFile {
  std::string path;
  TempFile(const std::string& name, const std::vector<uint8_t>& bytes) : path(::testing::TempDir() + name) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~TempFile() { std::remove(path.c_str()); }
};

TEST(RawReader, SplitsFilesAndTellsWhyTheyStop) {
  const auto a = OneAggregate(1);
  auto append = [](std::vector<uint8_t> x, std::vector<uint8_t> y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  const std::vector<uint8_t> two = append(a, a);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t aggregates;
    kvtcodec::Stop stop;
    uint64_t stopOffset;
    size_t lastBytes;
  };
  // A clean end reports the file size as stop offset; the other stops report where the unfinished
  // or unreadable piece begins. A truncated aggregate is still delivered and counted, with the
  // bytes that exist, while a bad, zero-size or partial header adds none.
  const Case cases[] = {
      {"two complete", two, 2, kvtcodec::Stop::End, two.size(), a.size()},
      {"empty", {}, 0, kvtcodec::Stop::End, 0, 0},
      {"truncated last", std::vector<uint8_t>(two.begin(), two.end() - 5), 2,
       kvtcodec::Stop::Truncated, a.size(), a.size() - 5},
      {"garbage header", append(a, {0x78, 0x56, 0x34, 0x12}), 1, kvtcodec::Stop::BadTag, a.size(),
       a.size()},
      {"size 0 header", append(a, {0, 0, 0, 0xA0}), 1, kvtcodec::Stop::ZeroSize, a.size(), a.size()},
      {"2 bytes after an aggregate", append(a, {0x10, 0x00}), 1, kvtcodec::Stop::PartialHeader,
       a.size(), a.size()},
  };
  for (const Case& c : cases) {
    std::vector<kvtcodec::RawAggregate> aggs;
    kvtcodec::Stop why;
    uint64_t at = 0;
    // Scoped to one iteration, so the file is removed before the next case writes the same name.
    const TempFile file("reader.kvt", c.bytes);
    ASSERT_TRUE(kvtcodec::ReadRawFile(file.path, aggs, why, at)) << c.name;
    ASSERT_EQ(aggs.size(), c.aggregates) << c.name;
    EXPECT_EQ(why, c.stop) << c.name;
    EXPECT_EQ(at, c.stopOffset) << c.name;
    if (!aggs.empty()) {
      EXPECT_EQ(aggs.back().bytes.size(), c.lastBytes) << c.name;
      // The size comes from the header, so it stays at the full word count even for the aggregate
      // cut by 5 bytes.
      EXPECT_EQ(aggs.back().sizeWords, a.size() / 4) << c.name;
      EXPECT_EQ(aggs.back().offset, (aggs.size() - 1) * a.size()) << c.name;
    }
  }
  std::vector<kvtcodec::RawAggregate> aggs;
  kvtcodec::Stop why;
  uint64_t at;
  EXPECT_FALSE(kvtcodec::ReadRawFile(::testing::TempDir() + "no-such.kvt", aggs, why, at));
}

TEST(RawReader, AHeaderClaimingAGigabyteAllocatesOnlyWhatTheFileHolds) {
  // Size field 0x0FFFFFFF (just under 1 GiB) in front of 12 bytes.
  const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xAF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  kvtcodec::RawReader r;
  const TempFile file("claim.kvt", bytes);
  ASSERT_TRUE(r.Open(file.path));
  std::vector<uint8_t> got;
  // Starts at a wrong value so that the check for 0 shows that Next sets it.
  uint64_t offset = 1;
  ASSERT_TRUE(r.Next(got, offset));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(r.SizeWords(), 0x0FFFFFFFu);
  EXPECT_EQ(r.Why(), kvtcodec::Stop::Truncated);
  // Capacity is checked because a buffer sized for the claim and then shrunk would still show it
  // here.
  EXPECT_LT(got.capacity(), size_t(64) << 20);
}

TEST(Walk, DescribesBlocksAndWhereMalformedContentStarts) {
  const auto a = OneAggregate(7);
  auto L = kvtcodec::Walk(a.data(), uint32_t(a.size()));
  ASSERT_EQ(L.headers.size(), 1u);
  EXPECT_EQ(L.end, kvtcodec::LayoutEnd::End);
  // Bits 0, 2 and 4 give 1 + 4 + 16 = 0x15.
  EXPECT_EQ(L.headers[0].mask, 0x15u);
  EXPECT_EQ(L.headers[0].sizeField, a.size() / 4);
  ASSERT_EQ(L.headers[0].blocks.size(), 3u);
  // Blocks are indexed by their place among those present, so index 1 holds pair 2.
  EXPECT_EQ(L.headers[0].blocks[1].pair, 2);
  EXPECT_EQ(L.headers[0].blocks[0].word, 4u);
  EXPECT_EQ(L.headers[0].blocks[2].events.at(0).channel, 8u);

  // Cut inside the last block's event: the walk ends there, malformed.
  L = kvtcodec::Walk(a.data(), uint32_t(a.size() - 4));
  EXPECT_EQ(L.end, kvtcodec::LayoutEnd::Malformed);
  // The cut block is still listed, but its incomplete event is not.
  EXPECT_EQ(L.headers[0].blocks[2].events.size(), 0u);
  EXPECT_FALSE(L.problem.empty());
}

}  // namespace
