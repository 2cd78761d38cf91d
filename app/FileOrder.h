// Input file ordering and the output file name.
//
// A raw file name carries the numbers that place the file within a run: a
// block of three numbers behind the second underscore (first at U2+1, second
// at U2+5, third at U2+9) and, behind the first "B", the board number (B+1)
// and, in the first file only, the number that suffixes the output name
// (B+5).  Positions count characters from 0 in the file's base name, the
// part after the last "/": the directories a file lies in say nothing about
// its place in the run, and the output goes to the conversion directory
// whatever directory the inputs were named in.  The listings show the names
// as given, and the files are opened as given.
//
// The sort key is third * 1000 + first: files of the same first number come
// together, those with third number 0 (key below 1000) ahead of the others.
// A file with a key within -999..999 opens a group keyed by it; every other
// file joins every open group whose key equals its key % 1000.
#pragma once

#include <vector>

#include "TString.h"

extern TString outFileName;
extern std::vector<int> inFileKey;  // sort key of each input file, parallel to inFileName
extern std::vector<int> inFileNum;  // second number of each input file, parallel to inFileName

// The groups, indexed by group number in the order they were opened.
extern std::vector<int> groupKey;
extern std::vector<std::vector<TString>> groupFileName;  // members, in joining order
extern std::vector<std::vector<int>> groupFileNum;       // their second numbers

// The part of a path after its last "/" (the whole path without one).
TString BaseName(const TString& path);
// Position of the second "_" of name, or -1 when it has fewer than two.
Ssiz_t SecondUnderscore(const TString& name);
// The output file name formed from the first input file's base name: that
// name cut at its second "_", then "_%03u" of the number at B+5 (at 4
// without a "B"), then ".root".
TString OutputFileName(const TString& firstPath);
// Sets outFileName from inFileName[0] and prints it.
void FormOutputFileName();
// The board number of a file: the number right after the first "B" of its
// base name (from its first character without a "B"), kept to 16 bits.
unsigned short BoardNumber(const TString& path);

// Fills inFileKey and inFileNum from the base names, in their current order.
void ReadFileKeys();

// Exchanges the values at a and b through a temporary copy of *b.
template <typename T>
void swap(T* a, T* b) {
  T tmp = *b;
  *b = *a;
  *a = tmp;
}

// One partition step on keys[first..last] (both included), pivot keys[first]:
// returns the pivot's final position p; keys at or below the pivot end up
// before p, larger ones after it.  Every exchange of two keys is applied to
// nums and names at the same positions.  Not stable: keys equal to the pivot
// go before it.
int partition(int* keys, int* nums, TString* names, int first, int last);
// Sorts keys[first..last] ascending, carrying nums and names along.  Written
// out by hand rather than std::sort on purpose: the order in which it leaves
// files of equal keys is the program's established behaviour (it decides the
// board positions), and a library sort would change it.
void quickSort(int* keys, int* nums, TString* names, int first, int last);

// Sorts the input files by key (inFileName, inFileKey, inFileNum together).
void SortInputFiles();
// One row per file in sorted order: position, key, second number, name.
void PrintSortedTable();
// Builds the groups from the sorted files.
void GroupFiles();
// The separator line, then each group's key and members.
void PrintGroups();

// The whole ordering step of the start-up: keys, sort, sorted table, groups
// and their listing, in that order.
void OrderInputFiles();
