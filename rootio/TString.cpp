/*
 * Out-of-range positions and null arguments to the TString methods yield a neutral result instead
 * of an error; Form formats into per-thread buffers in two passes.
 */
#include "TString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

Ssiz_t TString::Index(const char* pat, Ssiz_t start) const {
  if (!pat || start < 0 || start > Length()) return kNPOS;
  const auto pos = fData.find(pat, static_cast<size_t>(start));
  return pos == std::string::npos ? kNPOS : static_cast<Ssiz_t>(pos);
}

TString& TString::Remove(Ssiz_t pos) {
  if (pos >= 0 && pos < Length()) fData.erase(static_cast<size_t>(pos));
  return *this;
}

char TString::operator[](Ssiz_t i) const {
  if (i < 0 || i >= Length()) return '\0';
  return fData[static_cast<size_t>(i)];
}

char& TString::operator[](Ssiz_t i) {
  static char sink;
  if (i < 0 || i >= Length()) {
    // Cleared so that a later out-of-range read does not see an earlier stray write.
    sink = '\0';
    return sink;
  }
  return fData[static_cast<size_t>(i)];
}

TString& TString::Append(const char* s) {
  if (s) fData.append(s);
  return *this;
}

const char* Form(const char* fmt, ...) {
  // A ring of buffers, so that a few results can be used together, as in
  // Form("%s", Form(...)).  Each grows to fit.
  static thread_local std::string ring[16];
  static thread_local unsigned next = 0;
  // The 17th call on a thread reuses the first buffer, ending that result's validity.
  std::string& out = ring[next++ % 16];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // This pass only measures and uses up ap, so the printing pass needs the copy ap2.
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    out.clear();
    return out.c_str();
  }
  out.resize(static_cast<size_t>(n));
  std::vsnprintf(out.data(), static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  return out.c_str();
}
