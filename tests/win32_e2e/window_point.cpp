// Tells a test where to click in another program's dialog: prints the middle of a control, in screen
// pixels, as "X Y".
//   rm_window_point TITLE ID   the control ID of the shown dialog with caption TITLE that has a shown
//                              control of that id (the launcher's window and its message boxes share
//                              their caption, not their controls)
//   rm_window_point TITLE ID text
//                              prints that control's text instead, as UTF-8 (a message box's text is
//                              its control 65535)
// Status 1 when there is no such dialog or control.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Search {
  std::string title;
  int id;
  HWND control = nullptr;
};

BOOL CALLBACK look_at(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  char class_name[16] = {}, title[256] = {};
  ::GetClassNameA(window, class_name, sizeof class_name);
  ::GetWindowTextA(window, title, sizeof title);
  if (std::string(class_name) != "#32770" || search->title != title || !::IsWindowVisible(window))
    return TRUE;
  const HWND control = ::GetDlgItem(window, search->id);
  if (!control || !::IsWindowVisible(control)) return TRUE;
  search->control = control;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool text = argc == 4 && std::string(argv[3]) == "text";
  if (argc != 3 && !text) return 2;
  Search search{argv[1], std::atoi(argv[2])};
  ::EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
  if (text) {
    if (!search.control) return 1;
    std::wstring wide(static_cast<std::size_t>(::GetWindowTextLengthW(search.control)) + 1, L'\0');
    wide.resize(static_cast<std::size_t>(
        ::GetWindowTextW(search.control, wide.data(), static_cast<int>(wide.size()))));
    std::string utf8(wide.size() * 3, '\0');
    utf8.resize(static_cast<std::size_t>(
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, nullptr)));
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::printf("\n");
    return 0;
  }
  RECT r;
  if (!search.control || !::GetWindowRect(search.control, &r)) return 1;
  std::printf("%ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return 0;
}
