#include "app/RunSetup.h"

#include <climits>
#include <cstdio>

unsigned int timeWindow = 0;
int traceOn = 0;
int verbose = 0;
int nFile = 0;
std::vector<TString> inFileName;

static bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

long ConvertNumber(const TString& text, Ssiz_t pos) {
  if (pos < 0) pos = 0;
  // operator[] reads '\0' beyond the end, which ends every scan below.
  while (IsSpace(text[pos])) ++pos;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulate the magnitude as unsigned; once it passes the limit of the
  // sign the value saturates, and the remaining digits are only skipped.
  const unsigned long limit =
      negative ? static_cast<unsigned long>(LONG_MAX) + 1UL : static_cast<unsigned long>(LONG_MAX);
  unsigned long magnitude = 0;
  bool saturated = false;
  for (char c = text[pos]; c >= '0' && c <= '9'; c = text[++pos]) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (!saturated && magnitude > (limit - digit) / 10) saturated = true;
    if (!saturated) magnitude = magnitude * 10 + digit;
  }
  if (saturated) return negative ? LONG_MIN : LONG_MAX;
  if (negative) return magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
  return static_cast<long>(magnitude);
}

int NumberAt(const TString& text, Ssiz_t pos) {
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(ConvertNumber(text, pos))));
}

void PrintBanner() {
  std::printf("%s", kSeparator);
  std::printf("===    *.kvt Events Builder       ===\n");
  std::printf("%s", kSeparator);
}

void PrintUsage(const char* programName) {
  std::printf("Incorrect number of arguments:\n");
  std::printf("%s [timeWindow] [traceOn/Off] [verbose] [inFile1]  [inFile2] .... \n", programName);
  std::printf("    timeWindow : in microsecond, default = 1 \n");
  std::printf("   traceOn/Off : is traces stored \n");
  std::printf("       verbose : > 0 for debug  \n");
  std::printf("    Output file name is contructed from inFile1 \n");
}

// The output file is named after the first input file, so a command line
// without one is treated like one with too few settings.
bool HasEnoughArguments(int argc) { return argc > 4; }

void ReadSettings(int argc, const char* const* argv) {
  timeWindow = static_cast<unsigned int>(NumberAt(argv[1], 0));
  traceOn = NumberAt(argv[2], 0);
  verbose = NumberAt(argv[3], 0);
  nFile = argc - 4;
  inFileName.clear();
  for (int i = 4; i < argc; i++) inFileName.emplace_back(argv[i]);
}

void EchoSettings() {
  std::printf(" Number of Files : %d \n", nFile);
  for (int i = 0; i < nFile; i++) std::printf("%2d | %s \n", i, inFileName[i].Data());
  std::printf("%s", kSeparator);
  std::printf(" Time Window = %u \n", timeWindow);
  std::printf("%s", kSeparator);
}
