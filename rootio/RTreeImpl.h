// The writer state behind TTree and TBranch (private to rootio/).
//
// A tree is a list of branches; each branch owns the leaves that describe
// its entry and a basket buffer of its own.  Fill appends one entry to every
// branch's basket buffer, read straight from the addresses given at branch
// creation; a basket buffer is sent to the file as a TBasket record when it
// is full and at Write, so memory stays bounded by the basket buffers and the
// baskets in flight to the compression workers.  The
// bookkeeping of written baskets (bytes, first entry, position) is what the
// TTree record lists for readers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RAheadParts.h"
#include "RBuffer.h"
#include "RCompress.h"
#include "RPartCache.h"
#include "RThreadSafety.h"
#include "TFile.h"
#include "TTree.h"

class TClonesArray;
class TGraph;

namespace rootio {

// A leaf: one typed column of a branch (TLeafB/S/I/L/F/D/O), or the
// TLeafElement of a clones branch.
struct Leaf {
  std::string className;  // "TLeafS", ..., "TLeafElement"
  std::string name;
  std::string title;      // name plus dimensions: "bd[multi_evt]", "ax[3]"
  char type = 0;          // leaf-list letter: B b S s I i L l F D O (0 for elements)
  int lenType = 0;        // bytes per element as written in fLenType
  int len = 1;            // fixed elements per entry (product of the [N] dims)
  int offset = 0;         // fOffset: offset inside the branch's address
  bool isUnsigned = false;
  bool isRange = false;   // is a count of another leaf: fMaximum follows the data
  Leaf* count = nullptr;  // the count leaf of a "[count]" array
  TBranch::Impl* branch = nullptr;  // the branch that owns it
  const uint8_t* address = nullptr;
  // fMinimum/fMaximum.  Only a count leaf moves them: fMaximum is the largest
  // count seen, which ROOT uses as the upper bound when reading the arrays.
  int64_t maximum = 0;
  size_t fillElements = 0;  // elements in the entry being filled
  // A count leaf's value in the entry being filled (never below 0), read once
  // per entry for every array it counts.
  size_t countValue = 0;
  // TLeafElement only.
  int elementId = 0;
  int elementType = 0;

  // The current value of this (integer) leaf, read from its address.  In
  // line: every count leaf is read once per entry.
  int64_t Value() const;
};

inline int64_t Leaf::Value() const {
  if (!address) return 0;
  const uint8_t* p = address;
  switch (type) {
    case 'B': { int8_t v; std::memcpy(&v, p, 1); return v; }
    case 'b': case 'O': return *p;
    case 'S': { int16_t v; std::memcpy(&v, p, 2); return v; }
    case 's': { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 'I': { int32_t v; std::memcpy(&v, p, 4); return v; }
    case 'i': { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case 'L': case 'l': { int64_t v; std::memcpy(&v, p, 8); return v; }
    default: return 0;
  }
}

// What a clones sub-branch holds of each graph.
enum class Member {
  kNone,
  kUniqueID, kBits, kName, kTitle,
  kLineColor, kLineStyle, kLineWidth,
  kFillColor, kFillStyle,
  kMarkerColor, kMarkerStyle, kMarkerSize,
  kNpoints, kX, kY, kFunctions, kHistogram, kMinimum, kMaximum,
};

// What the member branches of a clones branch read of each element in the
// entry being filled, gathered once per entry by the clones branch.
struct GraphView {
  const TGraph* graph;
  int points;                // fNpoints, at least 0
  const uint16_t* samples;   // the y values as 16-bit samples, or null
  bool xIsIndex;             // every x is its index
};

// A tree's bytes as ROOT counts them in fTotBytes (key and payload of every
// basket written) and fZipBytes (the records as stored), kept while baskets
// are still with the compression workers.
//
// Thread safety: `sealedTot` and `rootCodecs` are the filling thread's.  The
// two written counters are added to by whichever thread writes a basket,
// zip before tot; the filling thread reads tot before zip, so that a basket
// it counts as written has its compressed size counted too, and
// writtenZip + (sealedTot - writtenTot) is never below the compressed size of
// the baskets sealed so far (a stored record is never longer than its key
// and payload).
struct TreeBytes {
  int64_t sealedTot = 0;  // the baskets sealed so far: fTotBytes once they are written
  std::atomic<int64_t> writtenZip{0};
  std::atomic<int64_t> writtenTot{0};
  // Until the tree's first cluster is complete its baskets are compressed as
  // ROOT compresses them, so that the first cluster ends where ROOT ends it
  // (RClusters.h).
  bool rootCodecs = true;
};

}  // namespace rootio

// Aligned to a cache line: the fields that Fill touches for every entry of
// a member whose bytes are the same for every graph (FillConstant: thirteen
// of them per entry with traces) then lie in the first line alone, and those
// of the other branches in the first two.
struct alignas(64) TBranch::Impl {
  enum class Kind { kLeafList, kClones, kClonesMember };

  // What Fill touches for every entry comes first, in few cache lines.
  Kind kind = Kind::kLeafList;
  rootio::Member member = rootio::Member::kNone;
  bool variable = false;  // entries vary in size: baskets carry an entry-offset table
  int basketSize = 32000;
  // A member whose bytes are the same for every graph (ConstantBytes):
  // nothing is written while its basket fills, only `pendingSize` (the
  // buffer's size as if it were, key room included) moves on; the basket is
  // made from its clones branch's element counts when it is sealed
  // (MakeConstantBasket).  0 for every other branch.
  int constantWidth = 0;
  size_t pendingSize = 0;
  int64_t entries = 0;
  int64_t basketFirstEntry = 0;
  // The basket buffer's size as ROOT reports it in fBufferSize: the basket
  // size, grown to the largest filling reached (ROOT's buffer grows to fit an
  // entry and is reused).
  size_t bufferSize = 0;
  // The basket being filled.  Its first keyLength bytes are kept for the key
  // and basket header, so that buffer offsets are the positions readers see.
  rootio::RBuffer basket;
  std::vector<int32_t> entryOffsets;  // variable branches: start of each entry
  // The one leaf of a leaf-list branch of one leaf (null otherwise): the
  // common case, filled in line.
  rootio::Leaf* single = nullptr;
  // Where the open basket's next part is offered (see aheadParts below).
  size_t aheadAt = SIZE_MAX;
  TBranch::Impl* branchCount = nullptr;
  TClonesArray* clones = nullptr;
  // A clones branch: its elements in the entry being filled.
  std::vector<rootio::GraphView> views;
  // A clones branch with members of the same bytes for every graph: the
  // element count of each entry from `countsFirst` on, kept while a
  // member's open basket needs it.
  std::vector<uint32_t> counts;
  int64_t countsFirst = 0;
  std::vector<TBranch::Impl*> constantMembers;
  // Their entries counted in bulk (CountConstantsInBulk): the entries and
  // elements not yet added to each member, an upper bound of the bytes by
  // which any member's basket has grown with them (elements at the widest
  // member's width, and the offset table), and the least room any member's
  // basket had left when they were last added (0: none known).  The widest
  // member's width and the widths' sum, for each element.
  int64_t bulkEntries = 0;
  uint64_t bulkElements = 0;
  int64_t bulkGrowth = 0;
  int64_t bulkRoom = 0;
  int constantWidthMax = 0;
  int constantWidthSum = 0;
  int keyLength = 0;

  std::string name;
  std::string title;
  int compress = 101;
  // The codec of its baskets once the first cluster is complete (RCompress.h).
  rootio::Codec codec = rootio::Codec::kDense;
  // A branch whose baskets repeat part for part keeps their compressed parts
  // (RPartCache.h); null for every other branch.
  std::unique_ptr<rootio::PartCache> partCache;
  // The parts of the open basket compressed ahead (RAheadParts.h), shared
  // with the workers that compress them; made at the first such part.  The
  // open basket's next part to offer is part `aheadNext`, once the buffer
  // reaches `aheadAt` bytes (SIZE_MAX: none is offered in this basket).
  std::shared_ptr<rootio::AheadParts> aheadParts;
  int aheadNext = 0;
  // fTotBytes as it will be once the baskets sealed so far are written: what
  // the basket sizes are fitted to (RClusters.h).
  int64_t sealedTotBytes = 0;
  // The payload bytes of the basket sealed before the last one: with the
  // last one's, what the next buffer is sized for (SendBasket).
  size_t previousObjLen = 0;
  rootio::TreeBytes* treeBytes = nullptr;  // its tree's
  int splitLevel = 0;
  // fEntryOffsetLen: the offset-table length a new basket starts with.  ROOT
  // starts at 1000 and fits it to the entries of each basket written.
  int entryOffsetLen = 0;
  uint32_t bits = 0x03400000;
  // fOffset: where the member's class part starts inside the object (a clones
  // member inherited from a base class: that base's place inside TGraph).
  int offset = 0;
  std::vector<rootio::Leaf*> leaves;            // owned by the tree
  std::vector<TBranch::Impl*> subBranches;      // owned by the tree (clones branch)
  std::unique_ptr<TBranch> handle;

  // TBranchElement part (clones branch and its members).
  std::string className, parentName, clonesName;
  uint32_t checksum = 0;
  int16_t classVersion = 0;
  int id = 0, type = 0, streamerType = 0;
  int maximum = 0;  // clones branch: most elements in an entry (a read limit in ROOT)
  TBranch::Impl* branchCount2 = nullptr;
  // Member fX: the big-endian doubles 0, 1, 2, ..., as many as the longest
  // graph stored, copied for every graph whose x values are its indexes.
  std::vector<uint8_t> indexDoubles;

  // Written baskets, entered by whoever writes them: guarded by the write
  // turn of the branch's file (its own while it has none).
  rootio::WriteTurn ownTurn;
  rootio::WriteTurn* turn = &ownTurn;
  int64_t totBytes GUARDED_BY(turn) = 0;  // sum of key length + uncompressed payload
  int64_t zipBytes GUARDED_BY(turn) = 0;  // sum of record sizes on disk
  std::vector<int32_t> basketBytes GUARDED_BY(turn);
  std::vector<int64_t> basketEntry GUARDED_BY(turn);
  std::vector<int64_t> basketSeek GUARDED_BY(turn);

  int EntriesInBasket() const { return static_cast<int>(entries - basketFirstEntry); }
  // ROOT's rule, tested after each entry of `entryBytes`: the basket is full
  // when its data, the offset table to come and one more entry of this size
  // would reach the basket size.  An entry larger than a basket thus gets a
  // basket of its own.
  bool BasketFull(size_t entryBytes) const {
    const size_t table = variable ? 8 * static_cast<size_t>(EntriesInBasket()) : 0;
    return basket.Size() + table + entryBytes >= static_cast<size_t>(basketSize);
  }
  // Empties the basket buffer for the entries from the current one on.
  void StartNextBasket() {
    basket.Truncate(static_cast<size_t>(keyLength));
    entryOffsets.clear();
    basketFirstEntry = entries;
    pendingSize = static_cast<size_t>(keyLength);
    aheadAt = SIZE_MAX;
  }
};

struct TTree::Impl {
  std::string name;
  std::string title;
  int splitLevel = 99;
  TFile* file = nullptr;  // null once the file is closed
  std::vector<std::unique_ptr<rootio::Leaf>> leafStore;    // creation order = fLeaves order
  std::vector<std::unique_ptr<TBranch::Impl>> branchStore;  // every branch, subs included
  std::vector<TBranch::Impl*> branches;                     // top-level branches
  std::vector<rootio::Leaf*> countLeaves;                   // leaves that count arrays
  int64_t entries = 0;
  bool written = false;  // the record on file describes the current state
  rootio::TreeBytes bytes;
  // Clusters (RClusters.h): fAutoFlush and fAutoSave, negative while they
  // are still byte thresholds, and the entries before the last flush of all
  // baskets together.
  int64_t autoFlush = -30000000;
  // Once autoFlush counts entries: the entry after which the next cluster
  // ends (the next multiple of autoFlush).
  int64_t nextClusterEnd = 0;
  int64_t autoSave = -300000000;
  int64_t clusterEnd = 0;

  // Basket records (RBasket.cpp) and the tree record (TTree.cpp).
  void FlushBaskets();
  int WriteRecord();
  void Detach();  // the file goes away: baskets still in memory are dropped
};

namespace rootio {

// TBranch / TBranchElement serialisation (RBranchStreamer.cpp).
class RObjectWriter;
// Inside the write turn of the branch's file, which holds its tables.
void WriteBranch(RObjectWriter& w, const TBranch::Impl& b) REQUIRES(b.turn);
// The branches of one file share its write turn: within the turn that
// guards `holder`'s tables, `other`'s may be read too (checked in debug
// builds).  For the callbacks of a streamer, which the analysis sees as
// functions of their own.
inline void InTurnOf(const TBranch::Impl& holder, const TBranch::Impl& other) ASSERT_CAPABILITY(other.turn) {
  assert(other.turn == holder.turn);
  (void)holder;
  (void)other;
}
void WriteLeaf(RObjectWriter& w, const Leaf& leaf);
// Appends one entry of a branch to its basket buffer (RFill.cpp); true when
// the basket is full and must be written.  Every kind of branch, out of line.
bool FillBranchAny(TBranch::Impl& b);

// The bytes of one element of a member that are the same for every graph
// (the attributes a graph of this layer cannot change, the empty name and
// title, the null histogram, the unset minimum and maximum), or 0 for a
// member read from each graph.  `pattern` receives them.
int ConstantBytes(Member member, uint8_t pattern[8]);

// One entry of a constant member of `clones`' elements (`elements` of
// them): only its size is counted, by ROOT's rule for a full basket (as
// FillBranch).  Returns the entry's bytes in `bytes`; true when full.
inline bool FillConstant(TBranch::Impl& b, size_t elements, size_t& bytes) {
  bytes = elements * static_cast<size_t>(b.constantWidth);
  b.pendingSize += bytes;
  ++b.entries;
  if (b.pendingSize > b.bufferSize) b.bufferSize = b.pendingSize;
  const size_t table = 8 * static_cast<size_t>(b.EntriesInBasket());
  return b.pendingSize + table + bytes >= static_cast<size_t>(b.basketSize);
}

// The constant members of a clones branch take the same step for every
// entry: their sizes move on by the entry's elements.  As long as none of
// their baskets can be full, a step for each of them (thirteen branches
// an entry) is one step for all: the entry is counted in the clones branch,
// and added to the members when one might be full (at that entry, which then
// takes the steps above for each member), or when they are read or sealed
// otherwise (AddBulkEntries).  A member of width w has grown by w elements
// and 8 table bytes per entry, so by no more than the bound kept: while the
// bound, with the current entry's elements at the widest width once more
// (ROOT's rule), stays below the least room left, no member is full.  True
// when the entry was counted so; `bytes` then grows by its bytes.
inline bool CountConstantsInBulk(TBranch::Impl& clones, size_t elements, size_t& bytes) {
  const int64_t wide = static_cast<int64_t>(clones.constantWidthMax) * static_cast<int64_t>(elements);
  const int64_t growth = clones.bulkGrowth + wide + 8;
  if (growth + wide >= clones.bulkRoom) return false;
  clones.bulkGrowth = growth;
  clones.bulkElements += elements;
  ++clones.bulkEntries;
  bytes += elements * static_cast<size_t>(clones.constantWidthSum);
  return true;
}
// Adds the entries counted in bulk to each constant member of `clones`; the
// room left is unknown until MeasureBulkRoom.
void AddBulkEntries(TBranch::Impl& clones);
// The same for every clones branch of a tree: before its members are sealed
// or read other than by Fill.
void AddBulkEntries(TTree::Impl& tree);
// After an entry taken member by member: the least room the members'
// baskets have left (none when counting in bulk is off).
void MeasureBulkRoom(TBranch::Impl& clones);
// For tests: whether entries are counted in bulk (the default, true).
void TEST_CountConstantsInBulk(bool use);

// Writes the entries of a constant member's open basket into its buffer,
// from its clones branch's counts, so that it can be sealed as any other.
void MakeConstantBasket(TBranch::Impl& b);
// Drops the counts of a clones branch that no constant member needs now.
void ForgetCounts(TBranch::Impl& clones);

// A branch of one leaf, fixed or counted by another leaf (every branch of an
// event record), filled in line: one size, one copy, no loops or switches
// over kinds.  The same steps as FillBranchAny.  The counts are those read
// at the start of the entry (TTree::Fill).
inline bool FillBranch(TBranch::Impl& b) {
  Leaf* leaf = b.single;
  if (!leaf) return FillBranchAny(b);
  RBuffer& buf = b.basket;
  const size_t at = buf.Size();
  if (b.variable) b.entryOffsets.push_back(static_cast<int32_t>(at));
  size_t n = static_cast<size_t>(leaf->len);
  if (leaf->count) n *= leaf->count->countValue;
  const size_t bytes = n * static_cast<size_t>(leaf->lenType);
  uint8_t* out = buf.Extend(bytes);
  if (leaf->address) CopyToBE(out, leaf->address, n, leaf->lenType);
  else std::memset(out, 0, bytes);
  ++b.entries;
  const size_t size = at + bytes;
  if (size > b.bufferSize) b.bufferSize = size;
  return b.BasketFull(bytes);
}
int BasketKeyLength(const std::string& branch, const std::string& tree);
// The room of a basket buffer expected to hold `expected` bytes: an eighth
// more (its basket may grow a little), in whole 64 KiB up to 1 MiB, then in
// four sizes per doubling (2^k x 1, 1.25, 1.5, 1.75), so that the buffers
// kept for reuse fit the baskets of branches of about the same size
// however their sizes wander.
size_t BasketRoom(size_t expected);
// Sends a branch's basket buffer to the file as a TBasket record (at once, or
// through the file's compression workers to be written in turn) and starts a
// new one.  Nothing for a basket without entries.
void SendBasket(TBranch::Impl& b, const std::string& treeName, TFile::Impl& file);
// The open basket's buffer has reached b.aheadAt: its next part is full, and
// is offered to the file's workers to be compressed ahead (RAheadParts.h).
void OfferPartAhead(TBranch::Impl& b, TFile::Impl& file);

}  // namespace rootio
