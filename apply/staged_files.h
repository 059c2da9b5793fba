#pragma once
// Files of one update that land together or not at all. Each was written and checked into one of the
// launcher's temporary files beside its target; once all are there they take their names one after
// the other, with a journal at the top of the game folder that says which renames are to be made. A
// start that finds the journal (the launcher was killed, or the system went down, among the renames)
// finishes them before anything else touches the folder.
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

struct StagedFile {
  std::string temporary;  // relative to the game folder, beside target
  std::string target;     // relative to the game folder
};

// The file that could not take its name, and the system's words.
struct StagingFailure {
  std::string file, words;
};
// Writes the journal, renames every temporary file over its target and removes the journal. When a
// rename failed, the journal stays, so that the next start finishes the rest.
[[nodiscard]] Result<void, StagingFailure> put_staged_in_place(const std::vector<StagedFile>& files);

// Removes the temporary files: none of them is to take its name.
void drop_staged(const std::vector<StagedFile>& files);

// Finishes the renames the journal names (those whose temporary file is still there), then removes
// the journal, unless a rename failed (it is tried again at the next start). A journal that names anything
// but a temporary file of the launcher beside a file of the game is not acted on. Answers how many files took
// their names.
std::size_t finish_pending_renames();
