// Placeholder until the decoder is written: keeps the program linkable.
#include "Data.h"

void Data::DecodeAggregate(unsigned char* bytes, unsigned int byteCount) {
  buffer = bytes;
  nByte = byteCount;
}
bool Data::DecodePairBlock(int) { return false; }
