#pragma once
// Files a launcher that was killed mid-way left behind: its own temporary files.
#include <cstddef>
#include <string>
#include <unordered_set>

// Removes every regular file named as the launcher names its temporary files
// (platform::is_own_temporary_name) in folder (empty for the current folder) and all folders below
// it. The walk stays in the game folder: it does not follow links to folders (junctions on
// Windows) nor enter a folder of another device, and it stops 32 levels down and after 20,000
// folders. Links, and anything named otherwise, are never removed. Answers how many files went.
// partial_downloads_seen (may be null) is set when the walk passed a partial download of an archive
// or its note (is_partial_download), which the same walk need not then be repeated to look for.
std::size_t remove_leftover_temporaries(const std::string& folder, bool* partial_downloads_seen = nullptr);

// Removes, by the same walk, the partial downloads of archives (is_partial_download) and their notes
// whose archive path, folded to lower case as fold_case does and with "\\" separators, is not in
// wanted: their row is up to date or gone from the manifest. Answers how many files went.
std::size_t remove_partial_downloads(const std::string& folder,
                                     const std::unordered_set<std::string>& wanted);
