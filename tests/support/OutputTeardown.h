// Teardown of the output objects between runs in one process: the program
// itself never deletes them (it ends after its one run), but tests and fuzz
// targets run many.
#pragma once

namespace testsupport {

// Deletes the tree, the output file and the clones array of the traces, and
// sets their pointers (and the graph being stored) to null.
void ReleaseOutput();

}  // namespace testsupport
