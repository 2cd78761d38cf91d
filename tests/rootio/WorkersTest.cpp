// Compression workers: the file is the same bytes with any number of them
// (apart from dates and UUID), failures are reported as without them, and no
// path leaves a thread behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TClonesArray.h"
#include "CompressionSettings.h"
#include "TFile.h"
#include "TGraph.h"
#include "RAheadParts.h"
#include "RCompress.h"
#include "RDirectOutput.h"
#include "RPartCache.h"
#include "RTreeImpl.h"
#include "RWorkers.h"
#include "TTree.h"
#include "TestFiles.h"
#include "tests/support/TestSupport.h"

namespace {

using rootio_test::CheckedLayout;
using rootio_test::TestFile;

// Restores the default number of workers when a test ends.
struct Workers {
  explicit Workers(int n) { rootio::SetCompressionWorkers(n); }
  ~Workers() { rootio::SetCompressionWorkers(-1); }
};

// Two trees in one file, filled in turn: "tree" of event-like branches and
// traces in small baskets (several hundred baskets of every size, entries
// larger than a basket among them), and "side", written and deleted while
// baskets of both may still be with the workers.
void WriteSample(const std::string& path, int compress) {
  TFile file(path.c_str(), "recreate", "", compress, "out.root");  // the name inside: the same for all
  TTree* tree = new TTree("tree", "workers", 99);
  ULong64_t id = 0;
  UShort_t multi = 0, e[64] = {}, length[64] = {};
  TClonesArray* clones = new TClonesArray("TGraph", 1000, false);
  tree->Branch("evID", &id, "event_ID/l", 1000);
  tree->Branch("multi_evt", &multi, "multi_evt/s", 1000);
  tree->Branch("e", e, "e[multi_evt]/s", 500);
  tree->Branch("traceLength", length, "traceLength[multi_evt]/s", 500);
  tree->Branch("trace", clones, 16000, 99);
  TTree* side = new TTree("side", "side", 99);
  Int_t v = 0;
  side->Branch("v", &v, "v/I", 400);
  for (int i = 0; i < 6000; ++i) {
    multi = static_cast<UShort_t>(i % 7 == 6 ? 60 : i % 5);
    clones->Clear("C");
    for (int k = 0; k < multi; ++k) {
      e[k] = static_cast<UShort_t>(i * 31 + k);
      const int n = (i * 7 + k * 13) % 40;
      length[k] = static_cast<UShort_t>(n);
      TGraph* g = static_cast<TGraph*>(clones->ConstructedAt(k, "C"));
      for (int p = 0; p < n; ++p) g->SetPoint(p, p, (i + p * k) % 4096);
    }
    tree->Fill();
    ++id;
    if (side) {
      v = i * i;
      side->Fill();
      if (i == 4000) {
        side->Write();
        delete side;
        side = nullptr;
      }
    }
  }
  tree->Write();
  file.Close();
  EXPECT_EQ(file.GetErrno(), 0);
  delete tree;
  delete clones;
}

// A tree past its first cluster (more than 30 MB compressed): events of a
// few hits with barely compressible energies, times and traces of a few
// dozen samples (of `traceLength` each, or of lengths that vary when 0); the
// fitted baskets of the points are compressed in parts.  Returns the tree's
// fAutoFlush.
constexpr int kLongSampleEntries = 240000;

Long64_t WriteLongSample(const std::string& path, int compress, int traceLength = 0) {
  TFile file(path.c_str(), "recreate", "", compress, "out.root");
  TTree* tree = new TTree("tree", "workers", 99);
  ULong64_t id = 0;
  UShort_t multi = 0, e[8] = {}, length[8] = {};
  ULong64_t t[8] = {};
  TClonesArray* clones = new TClonesArray("TGraph", 1000, false);
  tree->Branch("evID", &id, "event_ID/l", 32000);
  tree->Branch("multi_evt", &multi, "multi_evt/s", 32000);
  tree->Branch("e", e, "e[multi_evt]/s", 32000);
  tree->Branch("e_t", t, "e_t[multi_evt]/l", 32000);
  tree->Branch("traceLength", length, "traceLength[multi_evt]/s", 32000);
  tree->Branch("trace", clones, 2560000, 99);
  uint64_t x = 1;
  ULong64_t now = 0;
  for (int i = 0; i < kLongSampleEntries; ++i) {
    multi = static_cast<UShort_t>(1 + i % 4);
    clones->Clear("C");
    for (int k = 0; k < multi; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      e[k] = static_cast<UShort_t>(x >> 52);
      t[k] = now += x >> 44;
      length[k] = static_cast<UShort_t>(traceLength ? traceLength : 20 + (x >> 36) % 40);
      TGraph* g = static_cast<TGraph*>(clones->ConstructedAt(k, "C"));
      for (int p = 0; p < length[k]; ++p) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        g->SetPoint(p, p, static_cast<double>(x >> 52));
      }
    }
    tree->Fill();
    ++id;
  }
  tree->Write();
  const Long64_t autoFlush = tree->GetAutoFlush();
  file.Close();
  EXPECT_EQ(file.GetErrno(), 0);
  delete tree;
  delete clones;
  return autoFlush;
}

TEST(SameBytesPastTheFirstCluster, AsWithoutWorkersForOneTwoAndEightWorkers) {
  auto pathFor = [](int workers) { return TestFile("_long" + std::to_string(workers)); };
  const std::string serial = pathFor(0);
  Long64_t autoFlush;
  {
    Workers none(0);
    autoFlush = WriteLongSample(serial, 101);
  }
  ASSERT_GT(autoFlush, 0) << "the sample ends before its first cluster";
  ASSERT_LT(autoFlush, kLongSampleEntries / 2) << "too few clusters";
  // With threads added for the flushes of every basket (the first
  // cluster's end, the close) too.
  struct Case {
    int workers, helpers;
  };
  for (const Case& k : {Case{1, 0}, Case{2, 0}, Case{8, 0}, Case{1, 6}, Case{2, 3}}) {
    const std::string what = std::to_string(k.workers) + " workers, " + std::to_string(k.helpers) + " helpers";
    const std::string path = pathFor(k.workers);
    {
      Workers w(k.workers);
      rootio::TEST_SetFlushHelpers(k.helpers);
      EXPECT_EQ(WriteLongSample(path, 101), autoFlush) << what;
      rootio::TEST_SetFlushHelpers(-1);
    }
    EXPECT_TRUE(testsupport::SameContent(serial, path)) << what;
    std::remove(path.c_str());
  }
  std::remove(serial.c_str());
}

// The graph members of the same bytes for every graph, counted in bulk
// while none of their baskets can be full: their baskets must end at the
// very entries, and hold the very bytes, of a count member by member.  The
// short sample's entries hold 0 to 60 graphs, in small baskets that fill
// every few dozen entries; the long one's go past the first cluster.
TEST(SameBytesPastTheFirstCluster, WithTheConstantMembersCountedInBulk) {
  struct Sample {
    const char* name;
    void (*write)(const std::string&);
  };
  const Sample samples[] = {
      {"short", [](const std::string& path) { WriteSample(path, 0); }},
      {"long", [](const std::string& path) { WriteLongSample(path, 101); }},
  };
  for (const Sample& sample : samples) {
    const std::string each = TestFile(std::string("_bulk_off_") + sample.name);
    {
      Workers none(0);
      rootio::TEST_CountConstantsInBulk(false);
      sample.write(each);
      rootio::TEST_CountConstantsInBulk(true);
    }
    for (int workers : {0, 8}) {
      const std::string what = std::string(sample.name) + ", " + std::to_string(workers) + " workers";
      const std::string path = TestFile(std::string("_bulk_on_") + sample.name);
      {
        Workers w(workers);
        sample.write(path);
      }
      EXPECT_TRUE(testsupport::SameContent(each, path)) << what;
      std::remove(path.c_str());
    }
    std::remove(each.c_str());
  }
}

// Traces of one length: every basket of trace.fX but its last part repeats
// the one before, and the parts a cache hands out must be the bytes a
// compressor makes of them.
TEST(SameBytesPastTheFirstCluster, WithTheRepeatedPartsOfTracesOfOneLength) {
  const std::string plain = TestFile("_fixed_plain");
  {
    Workers none(0);
    rootio::TEST_UsePartCaches(false);
    const uint64_t before = rootio::TEST_PartsFromCaches();
    WriteLongSample(plain, 101, 48);
    rootio::TEST_UsePartCaches(true);
    ASSERT_EQ(rootio::TEST_PartsFromCaches(), before);
  }
  for (int workers : {0, 8}) {
    const std::string path = TestFile("_fixed" + std::to_string(workers));
    const uint64_t before = rootio::TEST_PartsFromCaches();
    {
      Workers w(workers);
      WriteLongSample(path, 101, 48);
    }
    EXPECT_GT(rootio::TEST_PartsFromCaches() - before, 20u) << workers << " workers: no part came from the cache";
    EXPECT_TRUE(testsupport::SameContent(plain, path)) << workers << " workers";
    std::remove(path.c_str());
  }
  std::remove(plain.c_str());
}

// The near misses of part k kept from `in` with `codec` at level 101: not
// one of them may be served that part's bytes.
struct NearMiss {
  const char* what;
  int k;
  rootio::Codec codec;
  int level;
  std::vector<uint8_t> input;
};
std::vector<NearMiss> NearMisses(const std::vector<uint8_t>& in, int k, rootio::Codec codec, int partsKept) {
  std::vector<uint8_t> lastByte = in, firstByte = in, shorter(in.begin(), in.end() - 1);
  lastByte.back() ^= 1;
  firstByte.front() ^= 1;
  const rootio::Codec other = codec == rootio::Codec::kFast ? rootio::Codec::kDense : rootio::Codec::kFast;
  return {
      {"the last byte differs", k, codec, 101, lastByte},
      {"the first byte differs", k, codec, 101, firstByte},
      {"shorter", k, codec, 101, shorter},
      {"another codec", k, other, 101, in},
      {"another level", k, codec, 105, in},
      {"another part", k - 1, codec, 101, in},
      {"a part beyond those kept", partsKept, codec, 101, in},
  };
}

// Parts of open baskets compressed ahead by idle workers: what is taken of
// them must be the bytes the basket's own compression makes, with them or
// without them.
TEST(SameBytesPastTheFirstCluster, WithPartsCompressedAhead) {
  const std::string serial = TestFile("_ahead_serial");
  {
    Workers none(0);
    WriteLongSample(serial, 101);
  }
  for (bool ahead : {false, true}) {
    const std::string path = TestFile(ahead ? "_ahead_on" : "_ahead_off");
    rootio::TEST_CompressAhead(ahead);
    const uint64_t before = rootio::TEST_PartsTakenAhead();
    // Only an idle worker compresses ahead: on a machine busy with other
    // work none may be idle for a whole file, which is then written again.
    for (int attempt = 0; attempt < (ahead ? 4 : 1) && rootio::TEST_PartsTakenAhead() == before; ++attempt) {
      Workers w(8);
      WriteLongSample(path, 101);
    }
    rootio::TEST_CompressAhead(true);
    const uint64_t taken = rootio::TEST_PartsTakenAhead() - before;
    if (ahead) EXPECT_GT(taken, 0u) << "no part was compressed ahead";
    else EXPECT_EQ(taken, 0u);
    EXPECT_TRUE(testsupport::SameContent(serial, path)) << (ahead ? "ahead" : "not ahead");
    std::remove(path.c_str());
  }
  std::remove(serial.c_str());
}

// A part compressed ahead is taken only for the very bytes, codec and level
// it was compressed from, and only once; its copy's room in the budget goes
// back when it is taken or replaced.
TEST(AheadParts, TakesAPartOnlyForTheSameInputAndOnce) {
  std::vector<uint8_t> in(rootio::kPartBytes);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 253);
  const std::vector<uint8_t> zipped = {'Z', 'S', 9, 4, 5, 6, 7};
  auto keep = [&](rootio::AheadParts& parts, int k, const std::vector<uint8_t>& input, size_t stored) {
    ASSERT_TRUE(rootio::AheadParts::Reserve(input.size()));
    parts.Keep(k, rootio::Codec::kDense, 101, std::vector<uint8_t>(input), std::vector<uint8_t>(zipped), stored);
  };
  // The budget has room for this many parts beside those kept here.
  auto room = [] {
    size_t n = 0;
    while (rootio::AheadParts::Reserve(rootio::kPartBytes)) ++n;
    for (size_t i = 0; i < n; ++i) rootio::AheadParts::Release(rootio::kPartBytes);
    return n;
  };
  const size_t free = room();
  ASSERT_GE(free, 4u);
  {
    rootio::AheadParts parts;
    keep(parts, 1, in, zipped.size());
    keep(parts, 2, in, 0);  // did not shrink
    EXPECT_EQ(room(), free - 2);

    std::vector<uint8_t> out(64, 0xEE);
    size_t stored = 99;
    for (const NearMiss& c : NearMisses(in, 1, rootio::Codec::kDense, rootio::AheadParts::kParts)) {
      EXPECT_FALSE(parts.Take(c.k, c.codec, c.level, c.input.data(), c.input.size(), out.data(), stored)) << c.what;
      EXPECT_EQ(out[0], 0xEE) << c.what;
    }

    ASSERT_TRUE(parts.Take(1, rootio::Codec::kDense, 101, in.data(), in.size(), out.data(), stored));
    EXPECT_EQ(stored, zipped.size());
    EXPECT_TRUE(std::equal(zipped.begin(), zipped.end(), out.begin()));
    EXPECT_EQ(out[zipped.size()], 0xEE);
    EXPECT_FALSE(parts.Take(1, rootio::Codec::kDense, 101, in.data(), in.size(), out.data(), stored)) << "taken twice";
    EXPECT_EQ(room(), free - 1);
    ASSERT_TRUE(parts.Take(2, rootio::Codec::kDense, 101, in.data(), in.size(), out.data(), stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(room(), free);

    // Kept again: the new bytes replace the old, in the budget too.
    std::vector<uint8_t> other = in;
    other.back() ^= 1;
    keep(parts, 3, in, 3);
    keep(parts, 3, other, 2);
    EXPECT_EQ(room(), free - 1);
    EXPECT_FALSE(parts.Take(3, rootio::Codec::kDense, 101, in.data(), in.size(), out.data(), stored));
    ASSERT_TRUE(parts.Take(3, rootio::Codec::kDense, 101, other.data(), other.size(), out.data(), stored));
    EXPECT_EQ(stored, 2u);
    keep(parts, 5, in, 1);  // never taken: given back when the parts go
  }
  EXPECT_EQ(room(), free);
}

// A part is handed out only for the very bytes, codec and level it was
// remembered with.
TEST(PartCache, HandsOutAPartOnlyForTheSameInput) {
  std::vector<uint8_t> in(rootio::kPartBytes);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 257);
  const std::vector<uint8_t> zipped = {'Z', 'L', 8, 1, 2, 3};
  rootio::PartCache cache;
  cache.Remember(3, rootio::Codec::kFast, 101, in.data(), in.size(), zipped.data(), zipped.size());
  cache.Remember(4, rootio::Codec::kFast, 101, in.data(), in.size(), nullptr, 0);  // did not shrink

  std::vector<uint8_t> out(64, 0xEE);
  size_t stored = 99;
  ASSERT_TRUE(cache.Find(3, rootio::Codec::kFast, 101, in.data(), in.size(), out.data(), stored));
  EXPECT_EQ(stored, zipped.size());
  EXPECT_TRUE(std::equal(zipped.begin(), zipped.end(), out.begin()));
  EXPECT_EQ(out[zipped.size()], 0xEE);
  ASSERT_TRUE(cache.Find(4, rootio::Codec::kFast, 101, in.data(), in.size(), out.data(), stored));
  EXPECT_EQ(stored, 0u);

  for (const NearMiss& c : NearMisses(in, 3, rootio::Codec::kFast, rootio::PartCache::kParts)) {
    out.assign(64, 0xEE);
    EXPECT_FALSE(cache.Find(c.k, c.codec, c.level, c.input.data(), c.input.size(), out.data(), stored)) << c.what;
    EXPECT_EQ(out[0], 0xEE) << c.what;
  }
  std::vector<uint8_t> lastByte = in;
  lastByte.back() ^= 1;

  // Remembered again: the new bytes replace the old.
  cache.Remember(3, rootio::Codec::kFast, 101, lastByte.data(), lastByte.size(), zipped.data(), 3);
  EXPECT_FALSE(cache.Find(3, rootio::Codec::kFast, 101, in.data(), in.size(), out.data(), stored));
  ASSERT_TRUE(cache.Find(3, rootio::Codec::kFast, 101, lastByte.data(), lastByte.size(), out.data(), stored));
  EXPECT_EQ(stored, 3u);
}

// True when two files are the same bytes apart from dates and UUID.
class SameBytes : public ::testing::TestWithParam<int> {};

TEST_P(SameBytes, AsWithoutWorkersForOneTwoAndEightWorkers) {
  auto pathFor = [](int workers) { return TestFile("_" + std::to_string(workers)); };
  const std::string serial = pathFor(0);
  {
    Workers none(0);
    WriteSample(serial, GetParam());
  }
  ASSERT_GT(CheckedLayout(serial).Count("TBasket"), 500);
  for (int workers : {1, 2, 8}) {
    const std::string path = pathFor(workers);
    {
      Workers w(workers);
      WriteSample(path, GetParam());
    }
    EXPECT_TRUE(testsupport::SameContent(serial, path)) << workers << " workers";
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, SameBytes, ::testing::Values(0, 101),
                         [](const auto& info) { return "compress" + std::to_string(info.param); });

TEST(Workers, WriteFailureIsReportedAtAFillOrAtClose) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (int workers : {0, 2, 8}) {
    Workers w(workers);
    TFile file("/dev/full", "recreate", "", 101);
    ASSERT_FALSE(file.IsZombie());
    TTree tree("tree", "t", 99);
    Int_t v[100] = {};
    tree.Branch("v", v, "v[100]/I", 1000);
    int filled = 0;
    while (file.GetErrno() == 0 && filled < 10000) {
      v[filled % 100] = filled;
      tree.Fill();
      ++filled;
    }
    EXPECT_EQ(file.GetErrno(), ENOSPC) << workers << " workers";
    EXPECT_LT(filled, 10000) << workers << " workers: reported only at Close";
    tree.Write();
    file.Close();
    EXPECT_EQ(file.GetErrno(), ENOSPC) << workers << " workers";
  }
}

// What a commit function is handed, in order: each job's payload and its
// compressed bytes (empty when stored raw).
struct Committed {
  std::vector<std::vector<uint8_t>> payloads, zipped;
  static void Record(void* self, rootio::BasketJob& job) {
    auto& c = *static_cast<Committed*>(self);
    const size_t at = static_cast<size_t>(job.keyLength);
    c.payloads.emplace_back(job.data.Data() + at, job.data.Data() + job.data.Size());
    c.zipped.emplace_back(job.zipped.Data() + at, job.zipped.Data() + at + job.stored);
  }
};

// The codec of the k-th job: each in turn.
rootio::Codec CodecOf(size_t k) { return static_cast<rootio::Codec>(k % 3); }

// Submits n jobs of `bytes` each (distinct, partly compressible payloads,
// the codecs in turn), writing the oldest whenever none can be had; returns
// their payloads in order.
std::vector<std::vector<uint8_t>> Submit(rootio::CompressionWorkers& workers, int n, size_t bytes,
                                         rootio::RCompressor& mine) {
  std::vector<std::vector<uint8_t>> payloads;
  uint32_t x = 7;
  for (int k = 0; k < n; ++k) {
    rootio::BasketJob* job;
    while (!(job = workers.Reserve(bytes))) workers.Flush(rootio::FlushWait::kOldest, mine);
    std::vector<uint8_t> p(bytes);
    for (size_t i = 0; i < p.size(); ++i)
      p[i] = static_cast<uint8_t>(i % 251 < 40 ? (x = x * 1103515245u + 12345u) >> 24 : i);
    job->keyLength = 0;
    job->codec = CodecOf(static_cast<size_t>(k));
    job->data.Truncate(0);
    job->data.Bytes(p.data(), p.size());
    payloads.push_back(std::move(p));
    workers.Submit();
  }
  return payloads;
}

// Every job committed once, in order, compressed as one thread alone does
// with the job's codec (in parts, for a large one), whichever threads
// compressed and committed it.
void ExpectCommittedInOrder(const Committed& c, const std::vector<std::vector<uint8_t>>& payloads) {
  rootio::RCompressor reference(101);
  ASSERT_EQ(c.payloads.size(), payloads.size());
  for (size_t k = 0; k < payloads.size(); ++k) {
    EXPECT_EQ(c.payloads[k], payloads[k]) << "basket " << k;
    rootio::BasketJob alone;
    alone.keyLength = 0;
    alone.codec = CodecOf(k);
    alone.data.Bytes(payloads[k].data(), payloads[k].size());
    rootio::CompressBasket(alone, reference);
    const std::vector<uint8_t> want(alone.zipped.Data(), alone.zipped.Data() + alone.stored);
    EXPECT_EQ(c.zipped[k], want) << "basket " << k;
  }
}

// Stopped while baskets wait for a worker (as at process exit, with a file
// still open): every basket still comes back, for the filling thread to
// compress and write.
TEST(Workers, JobsNoWorkerTookComeBackAfterAStop) {
  Committed c;
  rootio::RCompressor mine(101);
  rootio::CompressionWorkers workers(2, 101, &Committed::Record, &c);
  const auto payloads = Submit(workers, 6, size_t(1) << 20, mine);
  workers.Stop();  // most often while some wait for a worker
  workers.Flush(rootio::FlushWait::kAll, mine);
  ExpectCommittedInOrder(c, payloads);
}

// One worker and many baskets: the filling thread, waiting for the oldest,
// compresses the newest baskets no worker has taken yet.
TEST(Workers, AWaitingFillingThreadCompressesWhatNoWorkerTook) {
  Committed c;
  rootio::RCompressor mine(101);
  rootio::CompressionWorkers workers(1, 101, &Committed::Record, &c);
  const auto payloads = Submit(workers, 40, size_t(1) << 18, mine);
  workers.Flush(rootio::FlushWait::kAll, mine);
  ExpectCommittedInOrder(c, payloads);
}

// A flush of every basket with more parts left than the threads at work
// adds helpers, which compress and write beside the workers: every basket
// is still written once, in order, with the bytes a compressor of its own
// makes (parts of 1 MiB of the large ones among them).
TEST(Workers, HelpersOfAFlushWriteEveryBasketInOrder) {
  for (size_t bytes : {size_t(1) << 16, size_t(5) << 19}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes per basket");
    Committed c;
    rootio::RCompressor mine(101);
    rootio::CompressionWorkers workers(1, 101, &Committed::Record, &c, 4);
    const auto payloads = Submit(workers, 24, bytes, mine);
    workers.Flush(rootio::FlushWait::kAll, mine);
    ExpectCommittedInOrder(c, payloads);
  }
}

// The system gives fewer threads than asked for (its limits): those there
// are do the work, and with none the filling thread does it all; every
// basket is written once, in order.
TEST(Workers, FewerThreadsThanAskedForStillWriteEveryBasket) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(std::to_string(threads) + " of 3 threads");
    rootio::TEST_LimitWorkerThreads(threads);
    Committed c;
    rootio::RCompressor mine(101);
    rootio::CompressionWorkers workers(3, 101, &Committed::Record, &c);
    const auto payloads = Submit(workers, 30, size_t(1) << 17, mine);
    workers.Flush(rootio::FlushWait::kAll, mine);
    rootio::TEST_LimitWorkerThreads(-1);
    ExpectCommittedInOrder(c, payloads);
  }
}

TEST(Workers, FileNeverClosedLetsTheProcessExit) {
  // As a run that aborts: baskets in flight, the file neither closed nor
  // deleted, and exit.  The workers are stopped at exit; a hang fails the
  // test by its timeout.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = TestFile();
  EXPECT_EXIT(
      {
        Workers w(8);
        new TFile(path.c_str(), "recreate", "", 101);
        TTree* tree = new TTree("tree", "t", 99);
        Int_t v[100] = {};
        tree->Branch("v", v, "v[100]/I", 1000);
        for (int i = 0; i < 5000; ++i) tree->Fill();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// The default leaves one CPU of those the process may use to the filling
// thread: pinned to 1, 2 and 3 CPUs it starts 0, 1 and 2 workers, and on as
// many CPUs as the machine allows (taskset, a batch system) never more than
// the cap.
TEST(Workers, DefaultLeavesOneOfTheAllowedCpusToTheFillingThread) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  struct Case {
    size_t cpus;
    int workers;
  };
  for (const Case& k : {Case{1, 0}, Case{2, 1}, Case{3, 2},
                        Case{size_t(rootio::kMaxCompressionWorkers) + 4, rootio::kMaxCompressionWorkers}}) {
    if (k.cpus > allowed.size()) continue;
    SCOPED_TRACE(std::to_string(k.cpus) + " CPUs");
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < k.cpus; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(rootio::DefaultCompressionWorkers(), k.workers);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// The file's end past its first 32 MiB is written directly, past the page
// cache, where the file system takes it: the same bytes as through it, with
// workers as without, and where the system refuses the direct writes.
TEST(DirectWrites, TheSameBytesAsThroughThePageCache) {
  const std::string cached = TestFile("_cached"), direct = TestFile("_direct");
  {
    rootio::TEST_SetDirectWrites(0);
    WriteLongSample(cached, 101);
    rootio::TEST_SetDirectWrites(-1);
  }
  const int probe = open(cached.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const bool takes = rootio::TakesDirectWrites(probe);
  close(probe);
  // Direct writes the system refuses: the bytes go through the page cache.
  {
    const unsigned long long before = rootio::DirectBytesWritten();
    rootio::TEST_SetDirectWrites(2);
    WriteLongSample(direct, 101);
    rootio::TEST_SetDirectWrites(-1);
    EXPECT_TRUE(testsupport::SameContent(cached, direct)) << "direct writes refused";
    EXPECT_EQ(rootio::DirectBytesWritten(), before);
  }
  for (int workers : {0, 2}) {
    Workers w(workers);
    const unsigned long long before = rootio::DirectBytesWritten();
    WriteLongSample(direct, 101);
    EXPECT_TRUE(testsupport::SameContent(cached, direct)) << workers << " workers";
    if (takes) {
      // Beyond the first 32 MiB, all but the last, partial buffer.
      const auto size = static_cast<unsigned long long>(std::filesystem::file_size(direct));
      ASSERT_GT(size, (36ull << 20)) << "the sample is too small to be written directly";
      EXPECT_GE(rootio::DirectBytesWritten() - before, size - (32ull << 20) - rootio::DirectOutput::kStageBytes)
          << workers << " workers";
    } else {
      EXPECT_EQ(rootio::DirectBytesWritten(), before) << "a file system that takes no direct writes";
    }
  }
  std::remove(cached.c_str());
  std::remove(direct.c_str());
  if (!takes) GTEST_SKIP() << "the test directory's file system takes no direct writes: only the bytes compared";
}

// A file that cannot grow past 34 MiB: the direct write that crosses the
// limit is cut short, the ordinary write of the same bytes fails, and the
// file reports the system's reason, as through the page cache.
TEST(DirectWrites, AWriteCutShortFailsAsThroughThePageCache) {
  const std::string path = TestFile("_limit");
  for (int workers : {0, 2}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = rlim_t(34) << 20;
      const rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
      rootio::SetCompressionWorkers(workers);
      TFile file(path.c_str(), "recreate", "", 101, "out.root");
      TTree* tree = new TTree("tree", "limit", 99);
      std::vector<UChar_t> bytes(4000);
      Int_t n = static_cast<Int_t>(bytes.size());
      tree->Branch("n", &n, "n/I", 32000);
      tree->Branch("bytes", bytes.data(), "bytes[n]/b", 256000);
      uint64_t x = 1;
      for (int i = 0; i < 12000; ++i) {  // 48 MB that do not compress
        for (UChar_t& b : bytes) b = static_cast<UChar_t>((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
        tree->Fill();
      }
      tree->Write();
      file.Close();
      _exit(file.GetErrno() == EFBIG ? 0 : 20 + (file.GetErrno() == 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << workers << " workers (10: no limit; 20: another error; 21: none)";
    EXPECT_LE(std::filesystem::file_size(path), std::uintmax_t(34) << 20);
  }
  std::remove(path.c_str());
}

}  // namespace
