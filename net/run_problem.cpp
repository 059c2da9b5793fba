#include "net/run_problem.h"

bool is_host_fault(Fault fault) {
  switch (fault) {
    case Fault::no_host:
    case Fault::transfer:
    case Fault::too_large:
    case Fault::invalid_manifest:
    case Fault::row_refused:
    case Fault::bad_archive:
    case Fault::wrong_content:
    case Fault::unverified:
    case Fault::launcher_kept:
      return true;
    case Fault::none:
    case Fault::system:
    case Fault::no_handle:
    case Fault::no_thread:
      return false;
  }
  return false;
}

std::string problem_text(const RunProblem& p) {
  const char* what = "";
  switch (p.fault) {
    case Fault::none:
    case Fault::no_host:
    case Fault::transfer:
    case Fault::too_large:
    case Fault::invalid_manifest:
    case Fault::launcher_kept:
    case Fault::system:
    case Fault::no_handle:
    case Fault::no_thread:
      break;
    case Fault::row_refused:
      what = "the update server's row for this file was refused: ";
      break;
    case Fault::bad_archive:
      what = "the update server sent a damaged archive: ";
      break;
    case Fault::wrong_content:
      what = "the update server sent other content than its patch file names: ";
      break;
    case Fault::unverified:
      what = "the update could not be verified: ";
      break;
  }
  std::string text = p.file.empty() ? std::string() : p.file + ": ";
  text += what;
  text += p.detail;
  if (!p.host.empty()) text += " (" + p.host + ")";
  return text;
}
