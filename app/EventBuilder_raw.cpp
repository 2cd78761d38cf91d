#include <cstdio>

#include "RunSetup.h"

int main() {
  std::printf("=====================================\n");
  return 0;
}
