// The publishing tool's words for an errno value, for a build that compiles its chunk writer without
// the rest of the tool: the tool's own definition lives beside its POSIX file handling.
#include <system_error>

#include "publish/output_files.h"

namespace publish {

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

}  // namespace publish
