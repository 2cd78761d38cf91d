/*
 * Loads raw files, replays the turns of the reading cycles over them in memory and formats the
 * text expected on standard output. A caller loads each file first, passes the whole list to the
 * replay, and turns each Turn of the result into a line of text. The turns point into the loaded
 * aggregates, so the list of files must stay alive and unchanged as long as the replay's result is
 * used.
 */
#include "tests/support/ReadingReplay.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace replay {

namespace {

// Output longer than 1023 characters is cut, and the arguments must match the conversions exactly,
// since nothing is converted on the way.
std::string Printf(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

bool LoadRawFile(const std::string& dir, const std::string& name, RawFile& file) {
  const std::string path = dir + "/" + name;
  std::error_code ec;
  file.name = name;
  file.size = std::filesystem::file_size(path, ec);
  uint64_t stopOffset = 0;
  // A failed size query leaves ec set and skips the read. The stop offset is dropped, because the
  // replay derives it from the ends of the aggregates.
  return !ec && kvtcodec::ReadRawFile(path, file.aggregates, file.why, stopOffset);
}

Reading ReplayReadingCycles(const std::vector<RawFile>& files) {
  Reading r;
  const size_t n = files.size();
  r.read.assign(n, 0);
  r.next.assign(n, 0);
  // Without files nothing can be used up: no cycle runs.
  for (size_t cycle = 0; n > 0; cycle++) {
    std::vector<Turn>& turns = r.cycles.emplace_back();
    bool usedUp = false;
    for (size_t i = 0; i < n; i++) {
      const RawFile& f = files[i];
      Turn t;
      t.file = i;
      t.offset = r.next[i];
      // The cycle number doubles as the index of the aggregate: a file that misses a turn does so
      // in the last cycle only.
      if (cycle >= f.aggregates.size()) {  // an empty file stops at byte 0 in the first cycle
        turns.push_back(t);
        usedUp = true;
        break;
      }
      const kvtcodec::RawAggregate& a = f.aggregates[cycle];
      t.aggregate = &a;
      // A header claiming 6 words wants 24 bytes; with 20 present the turn is truncated.
      t.truncated = a.bytes.size() < 4ULL * a.sizeWords;
      turns.push_back(t);
      if (t.truncated) r.truncated++;
      r.read[i] = cycle + 1;
      r.next[i] = a.offset + a.bytes.size();
      // A file read exactly to its end is used up now, yet the later files still get their turns
      // in this cycle. If bytes remain that form no header, the file's turn in the next cycle
      // reports the stop.
      if (t.truncated || r.next[i] >= f.size) usedUp = true;
    }
    if (usedUp) break;
  }
  return r;
}

std::string StartupListing(const std::vector<RawFile>& files, unsigned timeWindow,
                           const std::string& outName) {
  std::string s =
      "=====================================\n"
      "===    *.kvt Events Builder       ===\n"
      "=====================================\n"
      "-------> Out file name : " + outName + " \n" +
      Printf(" Number of Files : %d \n", int(files.size()));
  for (size_t i = 0; i < files.size(); i++) s += Printf("%2d | %s \n", int(i), files[i].name.c_str());
  s += "=====================================\n" + Printf(" Time Window = %u \n", timeWindow) +
       "=====================================\n";
  for (size_t i = 0; i < files.size(); i++) {
    s += Printf("%d | %6d | %3d | %s \n", int(i), int(i), 0, files[i].name.c_str());
  }
  s += "=====================================\n";
  for (size_t i = 0; i < files.size(); i++) s += Printf("............ %d \n", int(i)) + files[i].name + " | 0\n";
  return s;
}

std::string SizeListing(const std::vector<RawFile>& files, size_t count) {
  std::string s = "##############################################\n" +
                  Printf("#### number of files: %i \n", int(files.size()));
  // The count line above still gives the total when fewer files are listed.
  for (size_t i = 0; i < files.size() && i < count; i++) {
    const RawFile& f = files[i];
    s += Printf("%s | file size : %llu Byte = %.2f MB\n", f.name.c_str(), f.size, f.size / 1024. / 1024.);
  }
  return s;
}

std::string TurnLine(const RawFile& f, const Turn& t) {
  // Any other reason, the plain end of an empty file included, is worded as an incomplete header.
  if (!t.aggregate) {
    const char* what = f.why == kvtcodec::Stop::BadTag     ? "No board aggregate header"
                       : f.why == kvtcodec::Stop::ZeroSize ? "Board aggregate of size 0"
                                                           : "Incomplete board aggregate header";
    return Printf("#### %s in %s at byte %llu: reading stops.\n", what, f.name.c_str(), t.offset);
  }
  if (!t.truncated) return "";
  return Printf("#### Truncated board aggregate in %s at byte %llu: %llu of %llu bytes read.\n",
                f.name.c_str(), t.offset, (unsigned long long)t.aggregate->bytes.size(),
                4ULL * t.aggregate->sizeWords);
}

const char* const kEndOfLoop = "=======@@@@@@@@###############============= end of loop \n";

std::string Summary(unsigned long long events, const std::string& outName, const Losses& l) {
  std::string s = "========================= finsihed.\n" +
                  Printf("total events built = %llu \n", events) + "=======> saved to " + outName + " \n";
  if (l.dropped) s += Printf("#### %llu hits dropped: a channel was full.\n", l.dropped);
  if (l.passedOver) s += Printf("#### %llu hits passed over and not built.\n", l.passedOver);
  if (l.malformed) s += Printf("#### %llu board aggregates malformed or truncated.\n", l.malformed);
  if (l.unread) s += Printf("#### %llu bytes of input left unread.\n", l.unread);
  if (l.earlyFlushes) {
    s += Printf("#### %llu builder passes built all held hits early: a channel was half full.\n",
                l.earlyFlushes);
  }
  return s;
}

}  // namespace replay
