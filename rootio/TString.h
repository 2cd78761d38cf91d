// TString: the string type of the ROOT-compatible layer.
//
// Only what the program uses: construction, search, truncation, element access
// with a bounds test, appending, and the C-string view.  Positions are
// character indexes from 0; searches return kNPOS (-1) when nothing is found.
#pragma once

#include <string>

#include "RtypesCore.h"

class TString {
 public:
  TString() = default;
  TString(const char* s) : fData(s ? s : "") {}  // NOLINT: implicit as in ROOT
  TString(const std::string& s) : fData(s) {}    // NOLINT

  const char* Data() const { return fData.c_str(); }
  Ssiz_t Length() const { return static_cast<Ssiz_t>(fData.size()); }

  // First occurrence of pat at or after start, or kNPOS.
  Ssiz_t Index(const char* pat, Ssiz_t start = 0) const;
  Ssiz_t Index(const TString& pat, Ssiz_t start = 0) const { return Index(pat.Data(), start); }

  // Removes everything from pos to the end.
  TString& Remove(Ssiz_t pos);

  // Element access with a bounds test: a position outside 0..Length()-1 reads
  // as the terminating '\0' (and writes go nowhere) instead of touching memory
  // outside the string.
  char operator[](Ssiz_t i) const;
  char& operator[](Ssiz_t i);

  TString& Append(const char* s);
  TString& Append(const TString& s) { return Append(s.Data()); }
  TString& operator+=(const char* s) { return Append(s); }
  TString& operator+=(const TString& s) { return Append(s.Data()); }

  bool operator==(const TString& o) const { return fData == o.fData; }
  bool operator==(const char* o) const { return fData == (o ? o : ""); }

  operator const char*() const { return Data(); }  // NOLINT: as in ROOT

 private:
  std::string fData;
};

// printf-style formatting into one of a ring of internal buffers.  The result
// stays valid until many further calls; copy it when it must live longer.
const char* Form(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
