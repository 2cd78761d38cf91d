/*
 * Turns the numbers embedded in the input files' base names into an output name, a reading order
 * and groups of files. The output name comes from the first file as given, so it has to be formed
 * before sorting reorders inFileName. Ordering then runs in fixed steps: keys are read into arrays
 * parallel to inFileName, the three arrays are sorted together, and the groups are built from the
 * sorted result. Grouping relies on that order, because a file can only join groups that are
 * already open.
 */
#include "app/FileOrder.h"

#include <cstdio>
#include <cstring>

#include "app/RunSetup.h"

TString outFileName;
std::vector<int> inFileKey;
std::vector<int> inFileNum;
std::vector<int> groupKey;
std::vector<std::vector<TString>> groupFileName;
std::vector<std::vector<int>> groupFileNum;

TString BaseName(const TString& path) {
  const char* slash = std::strrchr(path.Data(), '/');
  return slash ? TString(slash + 1) : path;
}

Ssiz_t SecondUnderscore(const TString& name) {
  const Ssiz_t u1 = name.Index("_");
  return u1 < 0 ? kNPOS : name.Index("_", u1 + 1);
}

TString OutputFileName(const TString& firstPath) {
  const TString firstName = BaseName(firstPath);
  TString out = firstName;
  const Ssiz_t u2 = SecondUnderscore(firstName);
  if (u2 >= 0) out.Remove(u2);
  const Ssiz_t b = firstName.Index("B");
  // With "x_01_B23__045.kvt" the "B" is at 5, so the number is read from position 10; 45 there
  // gives "x_01_045.root".
  const Ssiz_t numberPos = b < 0 ? 4 : b + 5;
  out.Append(Form("_%03u", static_cast<unsigned int>(NumberAt(firstName, numberPos))));
  out.Append(".root");
  return out;
}

void FormOutputFileName() {
  outFileName = OutputFileName(inFileName[0]);
  std::printf("-------> Out file name : %s \n", outFileName.Data());
}

unsigned short BoardNumber(const TString& path) {
  const TString name = BaseName(path);
  // Without a "B", Index gives -1 and the number is read from position 0.
  return static_cast<unsigned short>(NumberAt(name, name.Index("B") + 1));
}

void ReadFileKeys() {
  inFileKey.assign(static_cast<size_t>(nFile), 0);
  inFileNum.assign(static_cast<size_t>(nFile), 0);
  for (int i = 0; i < nFile; i++) {
    const TString name = BaseName(inFileName[i]);
    // With fewer than two underscores u2 is -1, and the three numbers are read from positions 0, 4
    // and 8.
    const Ssiz_t u2 = SecondUnderscore(name);
    const int first = NumberAt(name, u2 + 1);
    const int second = NumberAt(name, u2 + 5);
    const int third = NumberAt(name, u2 + 9);
    // The key is formed in signed 32-bit arithmetic that wraps.
    inFileKey[i] = static_cast<int>(static_cast<unsigned int>(third) * 1000u + static_cast<unsigned int>(first));
    inFileNum[i] = second;
  }
}

static void Exchange(int* keys, int* nums, TString* names, int a, int b) {
  swap(&keys[a], &keys[b]);
  swap(&names[a], &names[b]);
  swap(&nums[a], &nums[b]);
}

// Counting the keys at or below the pivot fixes its final place before anything moves. For keys 5
// 2 9 5 1 the count is 3, so p is 3; the scans then exchange 9 and 1, leaving 5 2 1 5 9.
int partition(int* keys, int* nums, TString* names, int first, int last) {
  const int pivot = keys[first];
  int count = 0;
  for (int k = first + 1; k <= last; k++) {
    if (keys[k] <= pivot) count++;
  }
  const int p = first + count;
  Exchange(keys, nums, names, first, p);

  // Both scans are bounded by the data: keys[p] == pivot stops the backward
  // scan at p, and every key after p is larger than the pivot, so the forward
  // scan stops at p + 1 at the latest.
  int i = first;
  int j = last;
  while (i < p && j > p) {
    while (keys[i] <= pivot) i++;
    while (keys[j] > pivot) j--;
    // Checked again because the scans may have run up to or past p, where an exchange would
    // displace the pivot.
    if (i < p && j > p) {
      Exchange(keys, nums, names, i, j);
      i++;
      j--;
    }
  }
  return p;
}

void quickSort(int* keys, int* nums, TString* names, int first, int last) {
  // The left part by recursion, the right part by this loop.
  while (first < last) {
    const int p = partition(keys, nums, names, first, last);
    quickSort(keys, nums, names, first, p - 1);
    first = p + 1;
  }
}

void SortInputFiles() {
  // With no files the range is 0 to -1, and nothing is touched.
  quickSort(inFileKey.data(), inFileNum.data(), inFileName.data(), 0, nFile - 1);
}

void PrintSortedTable() {
  for (int i = 0; i < nFile; i++) {
    std::printf("%d | %6d | %3d | %s \n", i, inFileKey[i], inFileNum[i], inFileName[i].Data());
  }
}

void GroupFiles() {
  groupKey.clear();
  groupFileName.clear();
  groupFileNum.clear();
  for (int i = 0; i < nFile; i++) {
    const int key = inFileKey[i];
    // Equal keys in this range open separate groups: sorted keys 12, 12, 3012 give two groups
    // keyed 12, and the third file joins both.
    if (-999 <= key && key <= 999) {
      groupKey.push_back(key % 1000);
      groupFileName.push_back({inFileName[i]});
      groupFileNum.push_back({inFileNum[i]});
    } else {
      // Joins every group of that key, not only the first.
      for (size_t j = 0; j < groupKey.size(); j++) {
        if (key % 1000 == groupKey[j]) {
          groupFileName[j].push_back(inFileName[i]);
          groupFileNum[j].push_back(inFileNum[i]);
        }
      }
    }
  }
}

void PrintGroups() {
  std::printf("%s", kSeparator);
  for (size_t j = 0; j < groupKey.size(); j++) {
    std::printf("............ %d \n", groupKey[j]);
    for (size_t m = 0; m < groupFileName[j].size(); m++) {
      std::printf("%s | %d\n", groupFileName[j][m].Data(), groupFileNum[j][m]);
    }
  }
}

void OrderInputFiles() {
  ReadFileKeys();
  SortInputFiles();
  PrintSortedTable();
  GroupFiles();
  PrintGroups();
}
