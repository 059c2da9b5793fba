#pragma once
#include <string>
#include <vector>

#include "publish/audit.h"
#include "publish/publish.h"
#include "publish/upload.h"

namespace publish {

struct CommandLine {
  // run: publish (then upload when remotes are given); upload_tree: upload an existing tree; audit_hosts:
  // check hosts.
  enum Kind { run, upload_tree, audit_hosts, help, usage_error } kind = usage_error;
  PublishOptions options;
  UploadOptions upload_options;  // its tree is the output folder when publishing first
  AuditOptions audit_options;
  bool json = false;  // the audit report as JSON
  std::string error;
};

// Reads the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

}  // namespace publish
