#include "app/dll_help.h"

#include "common/system.h"
#include "net/build_hosts.h"
#include "platform/process.h"

std::string dll_help_address() { return std::string(website_address()) + "/dll/"; }

std::string browser_command_line(const std::string& registered, const std::string& address) {
  std::string command = registered;
  auto cut = command.find("\"%1\"");
  if (cut == std::string::npos) cut = command.find("%1");
  if (cut != std::string::npos) command.resize(cut);
  command += " " + address;
  // The command buffer holds 520 characters with its terminator: a longer command is not run.
  if (command.size() >= 520) return {};
  return command;
}

void open_dll_help() {
  const std::string address = dll_help_address();
  if (platform::shell_open(address, "", platform::ShowMode::normal)) return;
  std::string type;
  if (read_registry(".htm", type) != 0) return;
  std::string command;
  if (read_registry(type + "\\shell\\open\\command", command) != 0) return;
  const std::string line = browser_command_line(command, address);
  if (!line.empty()) platform::run_command_line(line);
}
