// TFile: the file header, the top directory and the closing records.
#include "TFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "RFileImpl.h"
#include "RObjectWriter.h"
#include "RStreamerInfo.h"
#include "RTreeImpl.h"
#include "TTree.h"

using rootio::KeyHeader;
using rootio::kStartBigFile;
using rootio::RBuffer;

TFile* gDirectory = nullptr;

namespace {

constexpr int kBegin = 100;          // fBEGIN: the top directory record
constexpr int kFileVersion = 62406;  // the ROOT release whose class versions we write
constexpr int kDirectoryPart = 60;   // TDirectory part of the top record, either form
// A file is written directly past the page cache (RDirectOutput.h) from
// this size on: a smaller one gains little, and its failed writes are seen
// at once.
constexpr int64_t kDirectFrom = int64_t(32) << 20;

}  // namespace

TFile::Impl::Impl(int compress) : compress(compress), compressor(compress) {
  const int n = rootio::CompressionWorkersOfNewFiles();
  if (n > 0 && compress % 100 > 0)
    workers = std::make_unique<rootio::CompressionWorkers>(n, compress, &rootio::CommitBasketTo, this,
                                                           rootio::FlushHelpersOfNewFiles());
}

void TFile::Impl::Append(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (!err && fd >= 0 && !directTried && end + static_cast<int64_t>(n) > kDirectFrom) {
    // Up to the next block boundary through fd, from there on directly.
    const int64_t at = (end + rootio::DirectOutput::kAlign - 1) / rootio::DirectOutput::kAlign *
                       rootio::DirectOutput::kAlign;
    if (end + static_cast<int64_t>(n) >= at) {
      const size_t head = static_cast<size_t>(at - end);
      AppendThroughFd(b, head);
      b += head;
      n -= head;
      directTried = true;
      // The bytes before go through the page cache no more: they start on
      // their way to the disk now.  Left dirty, the first close of a
      // descriptor of the file would write them back (ext4 does so for a
      // file truncated when opened), on the thread that closes it at the
      // end of the run, where nothing else is left to do meanwhile.
      if (!err && direct.Start(fd, at)) StartWriteback();
    }
  }
  if (!err && fd >= 0 && direct.Active()) {
    // At the end: gathered for the next direct write.  Anywhere else (the
    // first records, rewritten at Close): what is gathered goes first, and
    // the rest of the file through fd.
    if (end == direct.End()) {
      if (const int e = direct.Append(b, n, fd)) Fail(e);
      end += static_cast<int64_t>(n);
      return;
    }
    if (const int e = direct.Finish(fd)) Fail(e);
    writebackFrom = direct.End();
  }
  AppendThroughFd(b, n);
}

void TFile::Impl::AppendThroughFd(const uint8_t* b, size_t n) {
  if (!err && fd >= 0) {
    if (const int e = rootio::WriteFully(fd, b, n, end)) Fail(e);
  }
  end += static_cast<int64_t>(n);
  // The bytes written go on their way to the disk as the file grows, so
  // that the sync at the end finds little left to do (a large file would
  // otherwise wait for all of it there).
  constexpr int64_t kWritebackStep = int64_t(32) << 20;
  if (end - writebackFrom >= kWritebackStep) StartWriteback();
}

void TFile::Impl::StartWriteback() {
#if defined(__linux__)
  // Only a start: nothing waits here but for the device's queue.  (Other
  // systems have no such call: their sync at the end does it all.)
  if (!err && fd >= 0 && end > writebackFrom) {
    (void)::sync_file_range(fd, writebackFrom, end - writebackFrom, SYNC_FILE_RANGE_WRITE);
    writebackFrom = end;
  }
#endif
}

void TFile::Impl::WriteAt(int64_t pos, const void* p, size_t n) {
  int64_t saved = end;
  end = pos;
  Append(p, n);
  end = saved;
}

std::vector<uint8_t> TFile::Impl::WriteObjectRecord(KeyHeader& key, const RBuffer& payload,
                                                    bool allowCompress) {
  key.big = end > kStartBigFile;
  key.seekKey = end;
  key.seekPdir = kBegin;
  key.datime = rootio::DatimeNow();
  const int keylen = key.KeyLength();
  const size_t objlen = payload.Size();
  size_t stored = 0;
  if (allowCompress && objlen > 256)
    stored = compressor.Compress(payload.Data(), objlen, scratch, static_cast<size_t>(keylen), rootio::Codec::kZlib);
  const bool compressed = stored != 0;
  if (!compressed) stored = objlen;
  key.objlen = static_cast<int32_t>(objlen);
  key.nbytes = static_cast<int32_t>(keylen + stored);
  RBuffer head;
  key.Write(head);
  if (compressed) {
    std::memcpy(scratch.data(), head.Data(), keylen);
    Append(scratch.data(), keylen + stored);
  } else {
    Append(head.Data(), head.Size());
    Append(payload.Data(), objlen);
  }
  return std::vector<uint8_t>(head.Data(), head.Data() + head.Size());
}

namespace {

// The top directory record: key, name and title, and the TDirectory part
// (version 5 with 32-bit seeks, 1005 with 64-bit seeks beyond 2e9).
void WriteTopDirectory(TFile::Impl& f, int32_t nbytesKeys, int64_t seekKeys) REQUIRES(f.turn) {
  const int nameBytes = static_cast<int>(RBuffer::StringSize(f.recordedName) + RBuffer::StringSize(f.title));
  KeyHeader key;
  key.objlen = nameBytes + kDirectoryPart;
  key.nbytes = f.topKeyLength + key.objlen;
  key.datime = f.datimeC;
  key.seekKey = kBegin;
  key.seekPdir = 0;
  key.className = "TFile";
  key.name = f.recordedName;
  key.title = f.title;
  RBuffer b;
  key.Write(b);
  b.String(f.recordedName);
  b.String(f.title);
  const bool big = seekKeys > kStartBigFile;
  b.U16(big ? 1005 : 5);
  b.U32(f.datimeC);
  b.U32(rootio::DatimeNow());
  b.I32(nbytesKeys);
  b.I32(f.topKeyLength + nameBytes);  // fNbytesName
  if (big) {
    b.I64(kBegin);
    b.I64(0);
    b.I64(seekKeys);
  } else {
    b.I32(kBegin);
    b.I32(0);
    b.I32(static_cast<int32_t>(seekKeys));
  }
  b.U16(1);  // UUID version
  b.Bytes(f.uuid, 16);
  while (b.Size() < static_cast<size_t>(f.topKeyLength + key.objlen)) b.U8(0);
  f.WriteAt(kBegin, b.Data(), b.Size());
}

void WriteHeader(TFile::Impl& f, int64_t seekFree, int32_t nbytesFree, int32_t nfree,
                 int64_t seekInfo, int32_t nbytesInfo) REQUIRES(f.turn) {
  const int nbytesName = f.topKeyLength + static_cast<int>(RBuffer::StringSize(f.recordedName) +
                                                           RBuffer::StringSize(f.title));
  RBuffer b;
  b.Bytes("root", 4);
  const bool big = f.end > kStartBigFile;
  b.I32(big ? kFileVersion + 1000000 : kFileVersion);
  b.I32(kBegin);
  if (big) {
    b.I64(f.end);
    b.I64(seekFree);
  } else {
    b.I32(static_cast<int32_t>(f.end));
    b.I32(static_cast<int32_t>(seekFree));
  }
  b.I32(nbytesFree);
  b.I32(nfree);
  b.I32(nbytesName);
  b.U8(big ? 8 : 4);  // fUnits
  b.I32(f.compress);
  if (big) b.I64(seekInfo);
  else b.I32(static_cast<int32_t>(seekInfo));
  b.I32(nbytesInfo);
  b.U16(1);
  b.Bytes(f.uuid, 16);
  while (b.Size() < kBegin) b.U8(0);
  f.WriteAt(0, b.Data(), b.Size());
}

// The classes whose descriptions a tree needs, in the order ROOT writes them.
void AddStreamerClasses(std::vector<std::string>& names, const TTree::Impl& tree) {
  auto add = [&](const std::string& n) {
    for (const std::string& have : names)
      if (have == n) return;
    names.push_back(n);
  };
  for (const char* n : {"TTree", "TNamed", "TObject", "TAttLine", "TAttFill", "TAttMarker",
                        "ROOT::TIOFeatures", "TBranch"})
    add(n);
  bool clones = false;
  for (const auto& leaf : tree.leafStore) {
    if (leaf->className == "TLeafElement") {
      clones = true;
      continue;
    }
    add(leaf->className);
    add("TLeaf");
  }
  // ROOT describes every class a written class can reach: TGraph's
  // fHistogram (a TH1F) and TTree's fBranchRef bring their own.
  if (clones)
    for (const char* n : {"TBranchElement", "TLeafElement", "TLeaf", "TClonesArray", "TGraph", "TH1F",
                          "TH1", "TArrayF", "TArray", "TAxis", "TAttAxis", "TArrayD", "THashList"})
      add(n);
  for (const char* n : {"TList", "TSeqCollection", "TCollection", "TString", "TObjArray", "TBranchRef",
                        "TRefTable"})
    add(n);
}

}  // namespace

void TFile::Impl::AddStreamerClassesOf(const TTree::Impl& tree) {
  AddStreamerClasses(streamerClasses, tree);
}

namespace {

// Where a record went: what the header and the top directory point at.
struct RecordPlace {
  int64_t seek = 0;
  int32_t nbytes = 0;
};

// The StreamerInfo record: the descriptions of every class written.
RecordPlace WriteStreamerInfoRecord(TFile::Impl& f) REQUIRES(f.turn) {
  KeyHeader key;
  key.className = "TList";
  key.name = "StreamerInfo";
  key.title = "Doubly linked list";
  rootio::RObjectWriter si(static_cast<uint32_t>(f.KeyLengthHere(key.className, key.name, key.title)));
  rootio::WriteStreamerInfoList(si, f.streamerClasses);
  f.WriteObjectRecord(key, si, true);
  return {key.seekKey, key.nbytes};
}

// The keys list: the number of keys, then a copy of each key header.
RecordPlace WriteKeysList(TFile::Impl& f) REQUIRES(f.turn) {
  KeyHeader key;
  key.className = "TFile";
  key.name = f.recordedName;
  key.title = f.title;
  RBuffer payload(static_cast<uint32_t>(f.KeyLengthHere(key.className, key.name, key.title)));
  payload.I32(static_cast<int32_t>(f.keys.size()));
  for (const TFile::Impl::KeyEntry& k : f.keys) payload.Bytes(k.header.data(), k.header.size());
  f.WriteObjectRecord(key, payload, false);
  return {key.seekKey, key.nbytes};
}

// The free segments: the holes, then [fEND, ...].  The record's own length
// decides fEND, and the entry form (32- or 64-bit) depends on the values, so
// the length is settled first.
RecordPlace WriteFreeSegments(TFile::Impl& f) REQUIRES(f.turn) {
  KeyHeader key;
  key.className = "TFile";
  key.name = f.recordedName;
  key.title = f.title;
  key.big = f.end > kStartBigFile;
  const int keyLength = key.KeyLength();
  auto entrySize = [](int64_t last) { return last > kStartBigFile ? 18 : 10; };
  size_t holesBytes = 0;
  for (const auto& h : f.holes) holesBytes += entrySize(h.second);
  int64_t lastEnd = kStartBigFile;
  int64_t fileEnd = 0;
  for (;;) {
    fileEnd = f.end + keyLength + static_cast<int64_t>(holesBytes) + entrySize(lastEnd);
    if (fileEnd <= lastEnd) break;
    lastEnd += 1000000000;  // ROOT extends the last segment by 1e9 past the end
  }
  RBuffer payload(static_cast<uint32_t>(keyLength));
  auto segment = [&](int64_t first, int64_t last) {
    if (last > kStartBigFile) {
      payload.I16(1001);
      payload.I64(first);
      payload.I64(last);
    } else {
      payload.I16(1);
      payload.I32(static_cast<int32_t>(first));
      payload.I32(static_cast<int32_t>(last));
    }
  };
  for (const auto& h : f.holes) segment(h.first, h.second);
  segment(fileEnd, lastEnd);
  f.WriteObjectRecord(key, payload, false);
  return {key.seekKey, key.nbytes};
}

}  // namespace

void TFile::Impl::Close() {
  if (!open) return;
  // Trees not written yet are written now, so that no filled entry is lost.
  for (TTree* t : trees)
    if (!t->GetImpl()->written) t->GetImpl()->WriteRecord();
  open = false;
  for (TTree* t : trees) {
    t->GetImpl()->Detach();
    t->GetImpl()->file = nullptr;
  }
  trees.clear();
  FlushBaskets(rootio::FlushWait::kAll);
  if (workers) workers->Stop();

  rootio::FillerTurn turn(*this);
  const RecordPlace info = WriteStreamerInfoRecord(*this);
  const RecordPlace keysList = WriteKeysList(*this);
  const RecordPlace freeSegments = WriteFreeSegments(*this);
  WriteTopDirectory(*this, keysList.nbytes, keysList.seek);
  WriteHeader(*this, freeSegments.seek, freeSegments.nbytes, static_cast<int32_t>(holes.size() + 1),
              info.seek, info.nbytes);
  if (fd >= 0) {
    // (The rewrite of the first records above ended the direct writes.)
    if (::close(fd) != 0) Fail(errno);
    fd = -1;
  }
}

// ---------------------------------------------------------------------------

TFile::TFile(const char* fname, Option_t* option, const char* ftitle, Int_t compress)
    : TFile(fname, option, ftitle, compress, nullptr) {}

TFile::TFile(const char* fname, Option_t* /*option*/, const char* ftitle, Int_t compress,
             const char* recordedName)
    : fImpl(new Impl(compress)) {
  Impl& f = *fImpl;
  f.path = fname ? fname : "";
  // As ROOT, the name recorded is the name as given, directories included.
  f.recordedName = recordedName ? recordedName : f.path;
  f.title = ftitle ? ftitle : "";
  f.datimeC = rootio::DatimeNow();
  std::random_device rd;
  for (uint8_t& u : f.uuid) u = static_cast<uint8_t>(rd());
  f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f.fd < 0) {
    f.Fail(errno);
    f.zombie = true;
    return;
  }
  f.open = true;
  f.topKeyLength = KeyHeader::KeyLength(false, "TFile", f.recordedName, f.title);
  // Placeholders for the header and the top directory, rewritten at Close.
  const size_t reserved = kBegin + f.topKeyLength + RBuffer::StringSize(f.recordedName) +
                          RBuffer::StringSize(f.title) + kDirectoryPart;
  std::vector<uint8_t> zeros(reserved, 0);
  rootio::FillerTurn turn(f);
  f.Append(zeros.data(), zeros.size());
  gDirectory = this;
}

TFile::~TFile() {
  Close();
  for (TTree* t : fImpl->trees) t->GetImpl()->file = nullptr;  // a zombie's trees
  if (gDirectory == this) gDirectory = nullptr;
  delete fImpl;
}

Bool_t TFile::cd(const char* /*path*/) {
  gDirectory = this;
  return kTRUE;
}

Int_t TFile::Write(const char* /*name*/, Int_t /*option*/, Int_t /*bufsize*/) {
  if (!fImpl->open) return 0;
  Int_t bytes = 0;
  for (TTree* t : fImpl->trees)
    if (!t->GetImpl()->written) bytes += t->GetImpl()->WriteRecord();
  return bytes;
}

void TFile::Close(Option_t* /*option*/) {
  fImpl->Close();
  if (gDirectory == this) gDirectory = nullptr;
}

Bool_t TFile::IsZombie() const { return fImpl->zombie; }
Bool_t TFile::IsOpen() const { return fImpl->open; }
Int_t TFile::GetErrno() const { return fImpl->err; }
const char* TFile::GetName() const { return fImpl->path.c_str(); }
Int_t TFile::GetCompressionSettings() const { return fImpl->compress; }
