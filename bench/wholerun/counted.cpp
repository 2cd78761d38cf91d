// Work counters of a whole run, for the whole-run benchmark only: linked into
// eb_counted, the program itself linked with the linker's --wrap so that the
// calls between the rooms pass through here (the program's sources are not
// touched and its standard output is unchanged).  At exit one line goes to
// standard error:
//
//   counters: hits=N cut_per_hit=C moved_per_hit=M decode_ns=D builder_ns=B fill_ns=F
//             compress_ns=Z samples=S sample_ns=P
//
// all per hit built, but sample_ns: the output's work per trace sample
// stored (the builder's StoreTakenTrace and WriteEvent, without compression; 0 without traces).  decode: Data::DecodeAggregate; builder: EventBuilder_raw
// without the calls it makes into the output (WriteEvent, StoreTakenTrace); fill:
// WriteEvent without the compression done on the calling thread; compress:
// the compression of the records other than baskets (keys list, streamer
// infos, the tree header) on the main thread.  Baskets, wherever they are
// compressed, go through the other entry point of RCompressor and are not
// counted.
// The cost of reading the clock is measured once and taken off every interval.
// The tree is filled in WriteEvent (no filling thread), as on one CPU.
//
// The wrapped functions are named by their mangled names (CMakeLists.txt);
// a name that no longer exists leaves its __real_ reference unresolved and
// fails the link, and the checks below fail the build when a wrapped
// function's type changes.
#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <vector>

#include "builder/EventBuilder.h"
#include "decoder/Data.h"
#include "output/Output.h"
#include "output/Record.h"
#include "rootio/RCompress.h"

static_assert(std::is_same_v<decltype(&Data::DecodeAggregate), void (Data::*)(unsigned char*, unsigned int)>);
static_assert(std::is_same_v<decltype(&EventBuilder_raw),
                             void (*)(Data**, int, unsigned int, bool, bool, unsigned int)>);
static_assert(std::is_same_v<decltype(&WriteEvent), void (*)()>);
static_assert(std::is_same_v<decltype(&StoreTakenTrace), void (*)(std::vector<unsigned short>&, bool)>);
// Compress has overloads: the one wrapped is named by its type, which fails
// the build when it changes.
static_assert(sizeof(static_cast<size_t (rootio::RCompressor::*)(const uint8_t*, size_t, std::vector<uint8_t>&, size_t,
                                                         rootio::Codec)>(
                  &rootio::RCompressor::Compress)) > 0);

namespace {

using Clock = std::chrono::steady_clock;

double Now() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

// The time of one Now() - Now() pair.
double ClockCost() {
  const int n = 10000;
  const double t0 = Now();
  double sink = 0;
  for (int i = 0; i < n; ++i) sink += Now();
  const double t1 = Now();
  return (t1 - t0) / n + (sink < 0 ? 1 : 0);
}

struct Totals {
  double clock = ClockCost();
  std::thread::id main = std::this_thread::get_id();
  double decode = 0, builder = 0, write = 0, trace = 0, compress = 0, compressInWrite = 0;
  bool inWrite = false;
  unsigned long long hits = 0, samples = 0;
  ~Totals() {
    const double h = hits ? static_cast<double>(hits) : 1.0;
    const double perSample = samples ? (write - compressInWrite + trace) / static_cast<double>(samples) : 0.0;
    std::fprintf(stderr,
                 "counters: hits=%llu cut_per_hit=%.3f moved_per_hit=%.3f decode_ns=%.1f "
                 "builder_ns=%.1f fill_ns=%.1f compress_ns=%.1f samples=%llu sample_ns=%.2f\n",
                 hits, static_cast<double>(BenchBuilderHitsCut) / h,
                 static_cast<double>(BenchBuilderHitsMoved) / h, decode / h,
                 (builder - write - trace) / h, (write - compressInWrite) / h, compress / h, samples,
                 perSample);
  }
};
Totals totals;

// The tree is filled inside WriteEvent, on the building thread, so that its
// interval holds the filling: with the output's filling thread it would
// hold only the hand-over.  The work per hit is the same either way.
const bool kFillInWriteEvent = [] {
  TEST_UseFillingThread(0);
  return true;
}();

}  // namespace

extern "C" {
void __real__ZN4Data15DecodeAggregateEPhj(Data* self, unsigned char* bytes, unsigned int n);
void __real__Z16EventBuilder_rawPP4Dataijbbj(Data** data, int nData, unsigned int timeWindow,
                                             bool traceOn, bool isLastEvent, unsigned int verbose);
void __real__Z10WriteEventv();
void __real__Z15StoreTakenTraceRSt6vectorItSaItEEb(std::vector<unsigned short>& trace, bool first);
size_t __real__ZN6rootio11RCompressor8CompressEPKhmRSt6vectorIhSaIhEEmNS_5CodecE(void* self, const unsigned char* in,
                                                                    size_t n, void* out, size_t at,
                                                                    rootio::Codec codec);

void __wrap__ZN4Data15DecodeAggregateEPhj(Data* self, unsigned char* bytes, unsigned int n) {
  const double t0 = Now();
  __real__ZN4Data15DecodeAggregateEPhj(self, bytes, n);
  totals.decode += Now() - t0 - totals.clock;
}

void __wrap__Z16EventBuilder_rawPP4Dataijbbj(Data** data, int nData, unsigned int timeWindow,
                                             bool traceOn, bool isLastEvent, unsigned int verbose) {
  const double t0 = Now();
  __real__Z16EventBuilder_rawPP4Dataijbbj(data, nData, timeWindow, traceOn, isLastEvent, verbose);
  totals.builder += Now() - t0 - totals.clock;
}

void __wrap__Z10WriteEventv() {
  totals.hits += multi_evt;
  totals.inWrite = true;
  const double t0 = Now();
  __real__Z10WriteEventv();
  totals.write += Now() - t0 - totals.clock;
  totals.inWrite = false;
  totals.builder -= totals.clock;  // this pair of clock reads lies inside the builder's interval
}

void __wrap__Z15StoreTakenTraceRSt6vectorItSaItEEb(std::vector<unsigned short>& trace, bool first) {
  totals.samples += trace.size();
  const double t0 = Now();
  __real__Z15StoreTakenTraceRSt6vectorItSaItEEb(trace, first);
  totals.trace += Now() - t0 - totals.clock;
  totals.builder -= totals.clock;
}

size_t __wrap__ZN6rootio11RCompressor8CompressEPKhmRSt6vectorIhSaIhEEmNS_5CodecE(void* self, const unsigned char* in,
                                                                    size_t n, void* out, size_t at,
                                                                    rootio::Codec codec) {
  if (std::this_thread::get_id() != totals.main)
    return __real__ZN6rootio11RCompressor8CompressEPKhmRSt6vectorIhSaIhEEmNS_5CodecE(self, in, n, out, at, codec);
  const double t0 = Now();
  const size_t r = __real__ZN6rootio11RCompressor8CompressEPKhmRSt6vectorIhSaIhEEmNS_5CodecE(self, in, n, out, at, codec);
  const double d = Now() - t0 - totals.clock;
  totals.compress += d;
  if (totals.inWrite) {
    totals.compressInWrite += d;
    totals.write -= totals.clock;  // likewise inside the fill's interval
  }
  return r;
}
}
