// Basic type names of the ROOT-compatible layer.
#pragma once

#include <cstdint>

typedef char Char_t;
typedef unsigned char UChar_t;
typedef short Short_t;
typedef unsigned short UShort_t;
typedef int Int_t;
typedef unsigned int UInt_t;
// long long has at least 64 bits everywhere, while long has only 32 on some platforms.
typedef long long Long64_t;
typedef unsigned long long ULong64_t;
typedef float Float_t;
typedef double Double_t;
typedef bool Bool_t;
typedef int Ssiz_t;
typedef const char Option_t;

constexpr Bool_t kTRUE = true;
constexpr Bool_t kFALSE = false;
// Negative, so it can never equal a valid index.
constexpr Ssiz_t kNPOS = -1;
