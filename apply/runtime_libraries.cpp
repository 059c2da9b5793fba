#include "apply/update_steps.h"
#include "common/system.h"
#include "platform/file_system.h"

const std::vector<std::string> runtime_library_names = {
    "api-ms-win-core-console-l1-1-0.dll",
    "api-ms-win-core-datetime-l1-1-0.dll",
    "api-ms-win-core-debug-l1-1-0.dll",
    "api-ms-win-core-errorhandling-l1-1-0.dll",
    "api-ms-win-core-file-l1-1-0.dll",
    "api-ms-win-core-file-l1-2-0.dll",
    "api-ms-win-core-file-l2-1-0.dll",
    "api-ms-win-core-handle-l1-1-0.dll",
    "api-ms-win-core-heap-l1-1-0.dll",
    "api-ms-win-core-interlocked-l1-1-0.dll",
    "api-ms-win-core-libraryloader-l1-1-0.dll",
    "api-ms-win-core-localization-l1-2-0.dll",
    "api-ms-win-core-memory-l1-1-0.dll",
    "api-ms-win-core-namedpipe-l1-1-0.dll",
    "api-ms-win-core-processenvironment-l1-1-0.dll",
    "api-ms-win-core-processthreads-l1-1-0.dll",
    "api-ms-win-core-processthreads-l1-1-1.dll",
    "api-ms-win-core-profile-l1-1-0.dll",
    "api-ms-win-core-rtlsupport-l1-1-0.dll",
    "api-ms-win-core-string-l1-1-0.dll",
    "api-ms-win-core-synch-l1-1-0.dll",
    "api-ms-win-core-synch-l1-2-0.dll",
    "api-ms-win-core-sysinfo-l1-1-0.dll",
    "api-ms-win-core-timezone-l1-1-0.dll",
    "api-ms-win-core-util-l1-1-0.dll",
    "api-ms-win-crt-conio-l1-1-0.dll",
    "api-ms-win-crt-convert-l1-1-0.dll",
    "api-ms-win-crt-environment-l1-1-0.dll",
    "api-ms-win-crt-filesystem-l1-1-0.dll",
    "api-ms-win-crt-heap-l1-1-0.dll",
    "api-ms-win-crt-locale-l1-1-0.dll",
    "api-ms-win-crt-math-l1-1-0.dll",
    "api-ms-win-crt-multibyte-l1-1-0.dll",
    "api-ms-win-crt-private-l1-1-0.dll",
    "api-ms-win-crt-process-l1-1-0.dll",
    "api-ms-win-crt-runtime-l1-1-0.dll",
    "api-ms-win-crt-stdio-l1-1-0.dll",
    "api-ms-win-crt-string-l1-1-0.dll",
    "api-ms-win-crt-time-l1-1-0.dll",
    "api-ms-win-crt-utility-l1-1-0.dll",
    "ucrtbase.dll",
    "ucrtbased.dll",
    "msvcp140.dll",
    "vcruntime140.dll",
};

namespace {

// Fills each "{}" of the format with the next argument.
std::string format_request(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

GameFolderSteps::GameFolderSteps(FilePath folder) : launcher_folder_(std::move(folder)) {}

void GameFolderSteps::repair_dependencies(DisplayChannels& display, const std::atomic<bool>& stop) {
  display.set_status(control::status_line, "Updating dependencies...");
  for (const auto& name : runtime_library_names)
    platform::remove_file(FilePath::joined(launcher_folder_, FilePath(name)).text());

  const FilePath guarded[] = {FilePath::joined(launcher_folder_, FilePath("msvcp140.dll")),
                              FilePath::joined(launcher_folder_, FilePath("vcruntime140.dll"))};
  auto present = [&] {
    return platform::entry_kind(guarded[0].text()) != platform::EntryKind::none ||
           platform::entry_kind(guarded[1].text()) != platform::EntryKind::none;
  };
  const std::string request = format_request(
      "Please, delete {} and {} from the game directory to continue.\n\n Por favor, elimina {} y {} de la "
      "carpeta del juego para continuar.\n\n",
      {guarded[0].file_name().text(), guarded[1].file_name().text(), guarded[0].file_name().text(),
       guarded[1].file_name().text()});
  bool first_time = true;
  while (present() && !stop.load()) {
    if (first_time) {
      first_time = false;
      start_program(launcher_folder_.text(), "");
    }
    display.message_box(request, "Action needed", box::ok);
  }
}
