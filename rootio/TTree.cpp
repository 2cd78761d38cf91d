// TTree: branch creation, Fill, and the TTree record.
#include "TTree.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "RClusters.h"
#include "RFileImpl.h"
#include "RObjectWriter.h"
#include "RObjects.h"
#include "RStreamerInfo.h"
#include "RTreeImpl.h"
#include "TClonesArray.h"

using rootio::Leaf;
using rootio::Member;

namespace {

struct LeafType {
  char letter;
  const char* className;
  int size;
};
constexpr LeafType kLeafTypes[] = {
    {'B', "TLeafB", 1}, {'b', "TLeafB", 1}, {'S', "TLeafS", 2}, {'s', "TLeafS", 2},
    {'I', "TLeafI", 4}, {'i', "TLeafI", 4}, {'L', "TLeafL", 8}, {'l', "TLeafL", 8},
    {'F', "TLeafF", 4}, {'D', "TLeafD", 8}, {'O', "TLeafO", 1},
};

const LeafType* FindLeafType(char c) {
  for (const LeafType& t : kLeafTypes)
    if (t.letter == c) return &t;
  return nullptr;
}

constexpr int kDefaultEntryOffsetLen = 1000;  // TTree::fDefaultEntryOffsetLen
// The entry size from which Fill fetches a basket's next lines ahead.
constexpr size_t kFetchAheadEntryBytes = 64;

void Error(const char* where, const char* what, const char* detail) {
  std::fprintf(stderr, "Error in <%s>: %s %s\n", where, what, detail);
}

TBranch::Impl* NewBranch(TTree::Impl& t, const char* name, const char* title, int bufsize) {
  t.branchStore.push_back(std::make_unique<TBranch::Impl>());
  TBranch::Impl* b = t.branchStore.back().get();
  b->name = name;
  b->title = title;
  b->basketSize = bufsize > 0 ? bufsize : 32000;
  b->compress = t.file ? t.file->GetCompressionSettings() : 101;
  b->keyLength = rootio::BasketKeyLength(b->name, t.name);
  b->basket.Extend(static_cast<size_t>(b->keyLength));
  b->pendingSize = static_cast<size_t>(b->keyLength);
  b->basket.Reserve(static_cast<size_t>(b->basketSize));
  b->bufferSize = static_cast<size_t>(b->basketSize);
  if (t.file) b->turn = &t.file->GetImpl()->turn;
  b->treeBytes = &t.bytes;
  return b;
}

}  // namespace

TTree::TTree(const char* name, const char* title, Int_t splitlevel) : fImpl(new Impl) {
  fImpl->name = name ? name : "";
  fImpl->title = title ? title : "";
  fImpl->splitLevel = splitlevel;
  fImpl->file = gDirectory;
  if (fImpl->file) fImpl->file->GetImpl()->trees.push_back(this);
}

TTree::~TTree() {
  if (fImpl->file) {
    // Baskets of this tree still with the workers go to the file first, as
    // they would have without workers.
    fImpl->file->GetImpl()->FlushBaskets(rootio::FlushWait::kAll);
    auto& trees = fImpl->file->GetImpl()->trees;
    for (auto it = trees.begin(); it != trees.end(); ++it)
      if (*it == this) {
        trees.erase(it);
        break;
      }
  }
  delete fImpl;
}

namespace {

// One "name[dims]/T" item of a leaf list.
struct LeafItem {
  std::string name, title;
  const LeafType* type = nullptr;
  int len = 1;            // product of the fixed dimensions
  std::string countName;  // "[count]": a leaf of an earlier branch or earlier in this list
};

// The dimensions of `item` (its text from the first '['): a leading
// "[count]" naming a leaf, and fixed "[N]".  False after the message.
bool ParseDimensions(const std::string& item, size_t bracket, LeafItem& p) {
  for (size_t at = bracket; at != std::string::npos;) {
    size_t close = item.find(']', at);
    if (close == std::string::npos) {
      Error("TTree::Branch", "Illegal leaf:", item.c_str());
      return false;
    }
    std::string dim = item.substr(at + 1, close - at - 1);
    char* endp = nullptr;
    long n = std::strtol(dim.c_str(), &endp, 10);
    if (!dim.empty() && *endp == '\0') {
      if (n <= 0) {
        Error("TTree::Branch", "Illegal dimension:", item.c_str());
        return false;
      }
      p.len *= static_cast<int>(n);
    } else {
      if (!p.countName.empty() || at != bracket) {
        Error("TTree::Branch", "Only the first dimension may be variable:", item.c_str());
        return false;
      }
      p.countName = dim;
    }
    at = item.find('[', close);
  }
  return true;
}

// Parses "name[dims]/T" items separated by ':'.  False after the message.
bool ParseLeafList(const std::string& list, std::vector<LeafItem>& items) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t colon = list.find(':', pos);
    std::string item = list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? list.size() + 1 : colon + 1;
    LeafItem p;
    char letter = 'F';  // ROOT's default type
    size_t slash = item.rfind('/');
    if (slash != std::string::npos) {
      if (slash + 2 != item.size()) {
        Error("TTree::Branch", "Illegal leaf:", item.c_str());
        return false;
      }
      letter = item[slash + 1];
      item.resize(slash);
    }
    p.type = FindLeafType(letter);
    size_t bracket = item.find('[');
    p.name = item.substr(0, bracket);
    p.title = item;
    if (!p.type || p.name.empty()) {
      Error("TTree::Branch", "Illegal leaf:", item.c_str());
      return false;
    }
    if (!ParseDimensions(item, bracket, p)) return false;
    items.push_back(p);
  }
  return true;
}

// The count leaf of each item, found by name among the tree's leaves as ROOT
// does; null for an item without a count, or whose count is a leaf earlier in
// its own list (created with the branch).  False after the message when a
// count is missing or not an integer.
bool FindCountLeaves(const TTree::Impl& t, const std::vector<LeafItem>& items,
                     std::vector<Leaf*>& counts) {
  for (size_t i = 0; i < items.size(); ++i) {
    const LeafItem& p = items[i];
    Leaf* count = nullptr;
    if (!p.countName.empty()) {
      const LeafItem* inList = nullptr;  // a leaf earlier in this list wins
      for (size_t j = 0; j < i; ++j)
        if (items[j].name == p.countName) inList = &items[j];
      char countType = inList ? inList->type->letter : 0;
      if (!inList)
        for (const auto& l : t.leafStore)
          if (l->name == p.countName && l->className != "TLeafElement") {
            count = l.get();
            countType = l->type;
            break;
          }
      if (!countType || countType == 'F' || countType == 'D') {
        Error("TLeaf::GetLeafCounter", "Cannot find counter:", p.countName.c_str());
        return false;
      }
    }
    counts.push_back(count);
  }
  return true;
}

// Creates the leaves of a leaf-list branch, laid out back to back from
// `address` as ROOT lays them out.
void AddLeaves(TTree::Impl& t, TBranch::Impl& b, const std::vector<LeafItem>& items,
               const std::vector<Leaf*>& counts, void* address) {
  int offset = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const LeafItem& p = items[i];
    Leaf* countLeaf = counts[i];
    if (!countLeaf && !p.countName.empty())  // a leaf created just above, in this list
      for (Leaf* l : b.leaves)
        if (l->name == p.countName) countLeaf = l;
    t.leafStore.push_back(std::make_unique<Leaf>());
    Leaf* leaf = t.leafStore.back().get();
    leaf->className = p.type->className;
    leaf->name = p.name;
    leaf->title = p.title;
    leaf->type = p.type->letter;
    leaf->lenType = p.type->size;
    leaf->len = p.len;
    leaf->offset = offset;
    leaf->isUnsigned = p.type->letter >= 'a' && p.type->letter <= 'z';
    leaf->count = countLeaf;
    leaf->branch = &b;
    leaf->address = address ? static_cast<const uint8_t*>(address) + offset : nullptr;
    if (countLeaf) {
      if (!countLeaf->isRange) t.countLeaves.push_back(countLeaf);
      countLeaf->isRange = true;
      b.variable = true;
    } else {
      // A variable array adds nothing to the offsets of the leaves after it.
      offset += p.len * p.type->size;
    }
    b.leaves.push_back(leaf);
  }
}

}  // namespace

TBranch* TTree::Branch(const char* name, void* address, const char* leaflist, Int_t bufsize) {
  Impl& t = *fImpl;
  // Everything is checked before anything is created.
  std::vector<LeafItem> items;
  std::vector<Leaf*> counts;
  if (!ParseLeafList(leaflist ? leaflist : "", items) || !FindCountLeaves(t, items, counts))
    return nullptr;
  TBranch::Impl* b = NewBranch(t, name, leaflist ? leaflist : "", bufsize);
  AddLeaves(t, *b, items, counts, address);
  if (b->leaves.size() == 1) b->single = b->leaves[0];
  if (b->variable) b->entryOffsetLen = kDefaultEntryOffsetLen;
  t.branches.push_back(b);
  t.written = false;
  b->handle = std::make_unique<TBranch>(b);
  return b->handle.get();
}

namespace {

// The split layout of a TClonesArray of TGraph: one branch per data member of
// TGraph and of its bases, flattened, in the order of the streamer elements.
struct MemberDesc {
  const char* name;
  const char* className;  // the class that declares the member
  int id;                 // its index in that class's streamer info
  int streamerType;
  int lenType;
  bool isUnsigned;
  Member member;
};
constexpr MemberDesc kGraphMembers[] = {
    {"fUniqueID", "TObject", 0, 13, 4, true, Member::kUniqueID},
    {"fBits", "TObject", 1, 15, 0, false, Member::kBits},
    {"fName", "TNamed", 1, 65, 0, false, Member::kName},
    {"fTitle", "TNamed", 2, 65, 0, false, Member::kTitle},
    {"fLineColor", "TAttLine", 0, 2, 2, false, Member::kLineColor},
    {"fLineStyle", "TAttLine", 1, 2, 2, false, Member::kLineStyle},
    {"fLineWidth", "TAttLine", 2, 2, 2, false, Member::kLineWidth},
    {"fFillColor", "TAttFill", 0, 2, 2, false, Member::kFillColor},
    {"fFillStyle", "TAttFill", 1, 2, 2, false, Member::kFillStyle},
    {"fMarkerColor", "TAttMarker", 0, 2, 2, false, Member::kMarkerColor},
    {"fMarkerStyle", "TAttMarker", 1, 2, 2, false, Member::kMarkerStyle},
    {"fMarkerSize", "TAttMarker", 2, 5, 4, false, Member::kMarkerSize},
    {"fNpoints", "TGraph", 4, 6, 0, false, Member::kNpoints},
    {"fX", "TGraph", 5, 48, 8, false, Member::kX},
    {"fY", "TGraph", 6, 48, 8, false, Member::kY},
    {"fFunctions", "TGraph", 7, 64, 0, false, Member::kFunctions},
    {"fHistogram", "TGraph", 8, 64, 0, false, Member::kHistogram},
    {"fMinimum", "TGraph", 9, 8, 8, false, Member::kMinimum},
    {"fMaximum", "TGraph", 10, 8, 8, false, Member::kMaximum},
};

// Where each base class of TGraph starts inside a TGraph object (64-bit
// layout: TNamed is 64 bytes, each attribute class 16), as ROOT records it in
// the fOffset of the members inherited from that base.
int GraphBaseOffset(const char* className) {
  if (std::strcmp(className, "TAttLine") == 0) return 64;
  if (std::strcmp(className, "TAttFill") == 0) return 80;
  if (std::strcmp(className, "TAttMarker") == 0) return 96;
  return 0;
}

}  // namespace

TBranch* TTree::Branch(const char* name, TClonesArray* clones, Int_t bufsize, Int_t splitlevel) {
  Impl& t = *fImpl;
  if (!clones || std::strcmp(clones->GetClassName(), "TGraph") != 0) {
    Error("TTree::Branch", "Only a TClonesArray of TGraph is supported:", name);
    return nullptr;
  }
  if (splitlevel <= 0) {
    Error("TTree::Branch", "Only the split layout is supported:", name);
    return nullptr;
  }
  const std::string top = name;
  const std::string countName = top + "_";
  TBranch::Impl* b = NewBranch(t, name, countName.c_str(), bufsize);
  b->kind = TBranch::Impl::Kind::kClones;
  b->variable = true;  // ROOT keeps offset tables for every element branch
  b->entryOffsetLen = kDefaultEntryOffsetLen;
  b->splitLevel = splitlevel;
  b->className = "TClonesArray";
  b->clonesName = "TGraph";
  const rootio::StreamerInfoDesc* ca = rootio::FindStreamerInfo("TClonesArray");
  b->checksum = ca->checksum;
  b->classVersion = static_cast<int16_t>(ca->classVersion);
  b->id = 0;
  b->type = 3;
  b->streamerType = -1;
  b->clones = clones;
  // Its element counts and their offset table: zlib's matcher does better
  // there than libdeflate's at any level (rootio/README.md).
  b->codec = rootio::Codec::kZlib;

  t.leafStore.push_back(std::make_unique<Leaf>());
  Leaf* count = t.leafStore.back().get();
  count->className = "TLeafElement";
  count->name = countName;
  count->title = countName;
  count->lenType = 0;
  count->elementId = 0;
  count->elementType = -1;
  count->branch = b;
  b->leaves.push_back(count);

  TBranch::Impl* npoints = nullptr;
  for (const MemberDesc& m : kGraphMembers) {
    const std::string subName = top + "." + m.name;
    const std::string subTitle = std::string(m.name) + "[" + countName + "]";
    TBranch::Impl* s = NewBranch(t, subName.c_str(), subTitle.c_str(), bufsize);
    s->kind = TBranch::Impl::Kind::kClonesMember;
    s->variable = true;
    s->entryOffsetLen = kDefaultEntryOffsetLen;
    // Bit 22 (kDoNotUseBufferMap) tells readers that entries use no object
    // map; the TList objects of fFunctions do, so that branch loses it with
    // its first list (Fill).  Bit 20 is ROOT's run-time "address set" flag,
    // copied from its files.  The two object pointers carry bit 12
    // (kBranchObject): TGraph is a TObject whose members may point at objects.
    s->bits = 0x03500000;
    if (m.member == Member::kFunctions || m.member == Member::kHistogram) s->bits |= 0x00001000;
    s->offset = GraphBaseOffset(m.className);
    s->className = m.className;
    s->parentName = "TGraph";
    const rootio::StreamerInfoDesc* info = rootio::FindStreamerInfo(m.className);
    s->checksum = info->checksum;
    s->classVersion = static_cast<int16_t>(info->classVersion);
    s->id = m.id;
    s->type = 31;
    s->streamerType = m.streamerType;
    s->branchCount = b;
    s->member = m.member;
    if (m.member == Member::kNpoints) npoints = s;
    if (m.member == Member::kX || m.member == Member::kY) {
      s->branchCount2 = npoints;
      s->codec = rootio::Codec::kFast;  // the bulk of the data
    }
    // The members whose bytes are the same for every graph, by this layer's
    // design or in practice (fUniqueID, fBits; fNpoints and the index
    // doubles of fX with traces of one length): their large baskets repeat
    // part for part.  Not the samples, nor fFunctions, whose entries differ
    // by the positions their class tags point at.
    if (m.member != Member::kY && m.member != Member::kFunctions && rootio::PartCachesInUse())
      s->partCache = std::make_unique<rootio::PartCache>();

    t.leafStore.push_back(std::make_unique<Leaf>());
    Leaf* leaf = t.leafStore.back().get();
    leaf->className = "TLeafElement";
    // The leaf of a counted array keeps the name ROOT gives it before it is
    // retitled: "trace.fX[fNpoints]".
    leaf->name = m.member == Member::kX || m.member == Member::kY ? subName + "[fNpoints]" : subName;
    leaf->title = subTitle;
    leaf->lenType = m.lenType;
    leaf->isUnsigned = m.isUnsigned;
    leaf->count = count;
    leaf->elementId = m.id;
    leaf->elementType = m.streamerType;
    leaf->branch = s;
    s->leaves.push_back(leaf);
    uint8_t pattern[8];
    s->constantWidth = rootio::ConstantBytes(m.member, pattern);
    if (s->constantWidth) {
      b->constantMembers.push_back(s);
      b->constantWidthMax = std::max(b->constantWidthMax, s->constantWidth);
      b->constantWidthSum += s->constantWidth;
    }
    b->subBranches.push_back(s);
  }
  t.branches.push_back(b);
  t.written = false;
  b->handle = std::make_unique<TBranch>(b);
  return b->handle.get();
}

namespace {

// One entry of one branch, then what a full basket or a filled part asks
// for.  In line in both of Fill's loops: a call per branch and entry (some
// thirty with traces) costs as much as the filling of a small branch.
[[gnu::always_inline]] inline void FillOne(TBranch::Impl& b, const TTree::Impl& t, TFile::Impl* file, size_t& bytes) {
  size_t before = b.basket.Size();
  bool full = rootio::FillBranch(b);
  const size_t added = b.basket.Size() - before;
  bytes += added;
  // A branch of large entries (a trace's samples) writes a line or more
  // per entry: its next lines are fetched ahead.  Not for entries of a
  // few bytes, whose next line is the same for many entries, and whose
  // fetch, a page ahead of the buffer's touched part, costs a page walk.
  if (added >= kFetchAheadEntryBytes) {
    __builtin_prefetch(b.basket.Data() + b.basket.Size() + 1024, 1);
    __builtin_prefetch(b.entryOffsets.data() + b.entryOffsets.size() + 64, 1);
  }
  if (full) {
    if (file && file->open) {
      rootio::SendBasket(b, t.name, *file);
    } else {  // no file to write to: the entries are dropped, memory stays bounded
      b.StartNextBasket();
    }
  } else if (b.basket.Size() >= b.aheadAt && file && file->open) {
    rootio::OfferPartAhead(b, *file);
  }
}

}  // namespace

Int_t TTree::Fill() {
  Impl& t = *fImpl;
  TFile::Impl* file = t.file ? t.file->GetImpl() : nullptr;
  // Each count is read once for the whole entry; its largest value is the
  // bound readers allocate for.
  for (rootio::Leaf* c : t.countLeaves) {
    const int64_t v = c->Value();
    c->maximum = std::max(c->maximum, v);
    c->countValue = v > 0 ? static_cast<size_t>(v) : 0;
  }
  size_t bytes = 0;
  for (TBranch::Impl* b : t.branches) {
    FillOne(*b, t, file, bytes);
    if (b->subBranches.empty()) continue;
    // A clones branch: its members, those of the same bytes for every graph
    // counted only (their baskets are made when sealed, from the counts),
    // and in bulk while none of them can be full.
    const size_t m = b->clones ? b->views.size() : 0;
    const bool constants = !b->constantMembers.empty();
    bool inBulk = false;
    if (constants) {
      b->counts.push_back(static_cast<uint32_t>(m));
      inBulk = rootio::CountConstantsInBulk(*b, m, bytes);
      if (!inBulk) rootio::AddBulkEntries(*b);
    }
    for (TBranch::Impl* s : b->subBranches) {
      if (!s->constantWidth) {
        FillOne(*s, t, file, bytes);
        continue;
      }
      if (inBulk) continue;
      size_t added;
      if (rootio::FillConstant(*s, m, added)) {
        if (file && file->open) rootio::SendBasket(*s, t.name, *file);
        else s->StartNextBasket();
      }
      bytes += added;
    }
    if (constants && !inBulk) rootio::MeasureBulkRoom(*b);
  }
  ++t.entries;
  t.written = false;
  if (file && file->open) {
    rootio::EndClusterIfDue(t, *file);
    // Baskets only this thread can finish (there is no worker thread, or
    // they were stopped) go to the file now, so that a failed write is seen
    // by the Fill that follows it; the workers write the others.
    file->FlushBaskets(rootio::FlushWait::kNone);
  }
  return static_cast<Int_t>(bytes);
}

void TTree::Impl::FlushBaskets() {
  if (!file) return;
  rootio::AddBulkEntries(*this);
  TFile::Impl& f = *file->GetImpl();
  for (const auto& b : branchStore) rootio::SendBasket(*b, name, f);
  f.FlushBaskets(rootio::FlushWait::kAll);
}

void TTree::Impl::Detach() {
  rootio::AddBulkEntries(*this);
  for (const auto& b : branchStore) {
    b->StartNextBasket();
    b->turn = &b->ownTurn;  // the file's turn goes with the file
  }
}

namespace {

void WriteTree(rootio::RObjectWriter& w, const TTree::Impl& t, const TFile::Impl& f) REQUIRES(f.turn) {
  using namespace rootio;
  int64_t totBytes = 0, zipBytes = 0;
  for (const auto& b : t.branchStore) {
    InTurnOf(f, *b);
    totBytes += b->totBytes;
    zipBytes += b->zipBytes;
  }
  size_t at = w.BeginCount(20);
  WriteTNamed(w, t.name, t.title, 0x02000008);  // the keyed object: kMustCleanup, not on heap
  WriteTAttLine(w, 602, 1, 1);
  WriteTAttFill(w, 0, 1001);
  WriteTAttMarker(w, 1, 1, 1.0f);
  w.I64(t.entries);
  w.I64(totBytes);
  w.I64(zipBytes);
  w.I64(0);            // fSavedBytes: no auto-save cycles are written
  w.I64(FlushedBytes(t, f));  // fFlushedBytes
  w.F64(1.0);          // fWeight
  w.I32(0);            // fTimerInterval
  w.I32(25);           // fScanField
  w.I32(0);            // fUpdate
  w.I32(1000);         // fDefaultEntryOffsetLen
  w.I32(0);            // fNClusterRange: every cluster but the last is fAutoFlush entries
  w.I64(1000000000000LL);  // fMaxEntries
  w.I64(1000000000000LL);  // fMaxEntryLoop
  w.I64(0);                // fMaxVirtualSize
  w.I64(t.autoSave);       // fAutoSave
  w.I64(t.autoFlush);      // fAutoFlush
  w.I64(1000000);          // fEstimate
  w.U8(0);                 // fClusterRangeEnd: none
  w.U8(0);                 // fClusterSize: none
  WriteTIOFeatures(w);
  WriteTObjArray(w, static_cast<int>(t.branches.size()), 0x02004000, [&](int i) {
    const TBranch::Impl* b = t.branches[i];
    const char* cls = b->kind == TBranch::Impl::Kind::kLeafList ? "TBranch" : "TBranchElement";
    w.Object(b, cls, [&] {
      InTurnOf(f, *b);
      WriteBranch(w, *b);
    });
  });
  WriteTObjArray(w, static_cast<int>(t.leafStore.size()), kBitsNotDeleted, [&](int i) {
    const Leaf* leaf = t.leafStore[i].get();
    w.Object(leaf, leaf->className.c_str(), [&] { WriteLeaf(w, *leaf); });
  });
  w.U32(0);  // fAliases
  w.I32(0);  // fIndexValues: empty TArrayD
  w.I32(0);  // fIndex: empty TArrayI
  w.U32(0);  // fTreeIndex
  w.U32(0);  // fFriends
  w.U32(0);  // fUserInfo
  w.U32(0);  // fBranchRef
  w.EndCount(at);
}

}  // namespace

int TTree::Impl::WriteRecord() {
  if (!file) return 0;
  TFile::Impl& f = *file->GetImpl();
  if (!f.open) return 0;
  FlushBaskets();
  // The tree's record follows its baskets, as with a serial writer.
  rootio::FillerTurn turn(f);
  rootio::KeyHeader key;
  key.className = "TTree";
  key.name = name;
  key.title = title;
  rootio::RObjectWriter w(static_cast<uint32_t>(f.KeyLengthHere(key.className, key.name, key.title)));
  WriteTree(w, *this, f);
  std::vector<uint8_t> header = f.WriteObjectRecord(key, w, true);
  f.AddStreamerClassesOf(*this);
  // A tree written again replaces its earlier record, which becomes a hole.
  bool replaced = false;
  for (auto& k : f.keys) {
    if (k.owner != this) continue;
    f.holes.emplace_back(k.seek, k.seek + k.nbytes - 1);
    k.header = std::move(header);
    k.seek = key.seekKey;
    k.nbytes = key.nbytes;
    replaced = true;
  }
  if (!replaced) f.keys.push_back({this, std::move(header), key.seekKey, key.nbytes});
  written = true;
  return key.nbytes;
}

Int_t TTree::Write(const char* /*name*/, Int_t /*option*/, Int_t /*bufsize*/) {
  return fImpl->WriteRecord();
}

Long64_t TTree::GetEntries() const { return fImpl->entries; }
Long64_t TTree::GetAutoFlush() const { return fImpl->autoFlush; }
const char* TTree::GetName() const { return fImpl->name.c_str(); }
const char* TTree::GetTitle() const { return fImpl->title.c_str(); }

const char* TBranch::GetName() const { return fImpl->name.c_str(); }
Long64_t TBranch::GetEntries() const {
  if (fImpl->constantWidth && fImpl->branchCount) rootio::AddBulkEntries(*fImpl->branchCount);
  return fImpl->entries;
}
