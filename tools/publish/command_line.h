#pragma once
#include <string>
#include <vector>

#include "publish/audit.h"
#include "publish/errors.h"
#include "publish/publish.h"
#include "publish/upload.h"

namespace publish {

struct CommandLine {
  // run: publish (then upload when remotes are given); upload_tree: upload an existing tree; audit_hosts:
  // check hosts.
  // new_key: write a key pair; verify_tree: check a published tree against a public key.
  // refresh_statement: sign the tree's current statement again with a new expiry.
  enum Kind {
    run,
    upload_tree,
    audit_hosts,
    new_key,
    verify_tree,
    refresh_statement,
    help,
  } kind = help;
  PublishOptions options;
  UploadOptions upload_options;  // its tree is the output folder when publishing first
  AuditOptions audit_options;
  bool json = false;        // the audit report as JSON
  std::string key_file;     // --new-key
  std::string verify_dir;   // --verify
  std::string public_key;   // --key: the hexadecimal digits or a file
  std::string refresh_dir;  // --refresh
};

// Reads the arguments after the program name. Arguments the tool does not take fail with an error of
// kind usage, whose words name the first thing wrong.
Result<CommandLine, Error> parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

}  // namespace publish
