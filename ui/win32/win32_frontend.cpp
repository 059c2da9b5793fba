#include "ui/win32/win32_frontend.h"

#include <windows.h>
// windows.h first: the common controls header relies on its types.
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/message_box_placement.h"
#include "app/window_layout.h"
#include "common/transfer_meter.h"
#include "common/window_resources.h"
#include "net/connection_log.h"

// The box styles the behaviour asks for are the system's own flags.
static_assert(box::ok == MB_OK && box::icon_error == MB_ICONERROR && box::icon_warning == MB_ICONWARNING &&
              box::icon_information == MB_ICONINFORMATION);

namespace {

// How often the window takes what other threads wrote to its display channels. A thread does not
// send each write to the window: validation threads and a fast download write thousands of times a
// second, and a window thread that answers every sent message first gets to nothing else, the
// player's close box and keys included. A timer comes last among a thread's messages, so the player
// always goes first.
constexpr UINT_PTR display_tick = 0x5244;  // apart from the window's own timer ids
constexpr UINT display_tick_ms = 100;

constexpr int tooltip_max_width = 350;

// The offline warning is placed by a computer-based-training hook, whose procedure gets no context
// of its own: the hook and the launcher rectangle it places against are the process's.
HHOOK box_hook = nullptr;
RECT box_anchor{};

ScreenRect to_screen_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// Whether a control itself is shown, whatever its window is (which is not yet, while it is made).
bool shown(HWND control) { return control && (::GetWindowLongA(control, GWL_STYLE) & WS_VISIBLE) != 0; }

void remove_box_hook() {
  if (!box_hook) return;
  ::UnhookWindowsHookEx(box_hook);
  box_hook = nullptr;
}

void place_beside_launcher(HWND box) {
  RECT frame;
  if (!::GetWindowRect(box, &frame)) return;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoA(::MonitorFromRect(&box_anchor, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const BoxPosition p = place_message_box(frame.right - frame.left, frame.bottom - frame.top,
                                          to_screen_rect(box_anchor), to_screen_rect(monitor.rcWork));
  ::SetWindowPos(box, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK box_hook_procedure(int code, WPARAM wparam, LPARAM lparam) {
  // The box is sized by now and about to be shown: the first activation on this thread is its own.
  if (code == HCBT_ACTIVATE) {
    place_beside_launcher(reinterpret_cast<HWND>(wparam));
    remove_box_hook();
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

// Where a modal dialog of the framework this launcher grew up with appears: centred on the work area.
void center_on_work_area(HWND window) {
  RECT frame;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetWindowRect(window, &frame) ||
      !::GetMonitorInfoA(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor))
    return;
  const RECT& work = monitor.rcWork;
  const int x = work.left + ((work.right - work.left) - (frame.right - frame.left)) / 2;
  const int y = work.top + ((work.bottom - work.top) - (frame.bottom - frame.top)) / 2;
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

class Win32Frontend final : public Frontend {
 public:
  void run_modal(LauncherDlg& dlg) override;

  void set_control_text(int id, std::string_view text) override;
  void set_bar_position(int id, int position) override;
  void show_control(int id) override;
  void message_box(std::string_view text, std::string_view caption, unsigned style) override;

  void show(int id, bool visible) override;
  void enable(int id, bool enabled) override;
  void set_check(int id, bool checked) override;
  bool is_checked(int id) override;
  void set_bar_range(int id, int low, int high) override;
  void start_timer(int id, unsigned milliseconds) override;
  void stop_timer(int id) override;
  void enable_tooltips() override;
  void redraw() override;
  void bring_to_front() override;
  void close() override;
  void message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) override;
  ScreenSize primary_screen_size() override;

 private:
  static INT_PTR CALLBACK dialog_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // WM_COMMAND: Enter, Escape and the clicks of buttons and check boxes.
  INT_PTR on_command(HWND window, WPARAM wparam);
  // WM_NOTIFY: the tooltip asks for its text.
  INT_PTR on_notify(LPARAM lparam);
  void initialize(HWND window);
  void add_tooltip_tools();
  // The text of a tooltip request; the buffers hold it until the next request.
  const std::string& tooltip_text(const NMHDR& request, UINT tool_flags);

  bool on_window_thread() const { return ::GetCurrentThreadId() == window_thread_; }
  HWND item(int id) const { return ::GetDlgItem(window_, id); }
  void set_text_here(int id, std::string_view text);
  void set_bar_here(int id, int position);

  // What other threads last wrote to a control, until the window's thread takes it.
  struct PendingWrite {
    std::optional<std::string> text;
    std::optional<int> position;
    bool show = false;
    unsigned long order = 0;  // when it was last written to
  };
  // Keeps a write of another thread for the window's thread.
  template <typename Change>
  void keep(int id, Change change);
  // The window's thread: forgets what other threads wrote to the control that it now writes itself.
  void drop_pending(int id, bool text, bool position, bool show);
  // The window's thread: shows what other threads wrote, in the order they wrote it.
  void take_pending();

  // The status line and the detail line share one place, and two texts drawn over each other cannot
  // be read: the line written last with some text covers the other, which shows again once that line
  // is emptied. An empty line is not shown either: its blank background would cover the other.
  struct SharedLine {
    int id;
    bool wanted;  // what the window's view asks for
    bool has_text;
  };
  SharedLine* shared_line(int id);
  void show_shared_lines();

  std::mutex pending_lock_;
  std::map<int, PendingWrite> pending_;
  unsigned long writes_ = 0;

  // The threads that wait on a box of their own. Once the window has closed, their boxes are closed
  // and new ones are not shown: the window's thread waits for those threads to end.
  std::mutex boxes_lock_;
  std::condition_variable box_closed_;
  bool taking_boxes_ = true;
  std::vector<DWORD> box_threads_;
  void close_worker_boxes();

  std::atomic<HWND> window_{nullptr};
  DWORD window_thread_ = 0;
  LauncherDlg* dlg_ = nullptr;
  HWND tooltip_ = nullptr;
  std::string tooltip_text_;
  std::wstring tooltip_wide_;
  SharedLine lines_[2] = {{IDC_STATUS_LINE, true, false}, {IDC_DETAIL_LINE, true, false}};
  int covering_line_ = IDC_STATUS_LINE;
};

void Win32Frontend::run_modal(LauncherDlg& dlg) {
  dlg_ = &dlg;
  window_thread_ = ::GetCurrentThreadId();
  {
    // Writes meant for an earlier window of this frontend are not this one's.
    std::lock_guard lock(pending_lock_);
    pending_.clear();
  }
  {
    std::lock_guard lock(boxes_lock_);
    taking_boxes_ = true;
  }
  ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_LAUNCHER), nullptr, dialog_procedure,
                    reinterpret_cast<LPARAM>(this));
  window_ = nullptr;
  dlg_ = nullptr;
  // A run's thread that still works (the window was closed during an update) is stopped and waited
  // for as soon as this returns; its writes meanwhile are kept for no window, and a box it waits on
  // must not keep it.
  close_worker_boxes();
}

void Win32Frontend::close_worker_boxes() {
  std::unique_lock lock(boxes_lock_);
  taking_boxes_ = false;
  // A box asked for just now may not have its window yet: look again until its thread has gone on.
  while (!box_threads_.empty()) {
    for (const DWORD thread : box_threads_) {
      ::EnumThreadWindows(
          thread,
          [](HWND w, LPARAM) -> BOOL {
            char name[16] = {};
            // Boxes of the launcher's worker threads have only an OK button, which closing presses.
            if (::GetClassNameA(w, name, sizeof name) && std::string_view(name) == "#32770")
              ::PostMessageA(w, WM_CLOSE, 0, 0);
            return TRUE;
          },
          0);
    }
    box_closed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

INT_PTR CALLBACK Win32Frontend::dialog_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) ::SetWindowLongPtrA(window, DWLP_USER, lparam);
  auto* self = reinterpret_cast<Win32Frontend*>(::GetWindowLongPtrA(window, DWLP_USER));
  return self ? self->handle(window, message, wparam, lparam) : FALSE;
}

INT_PTR Win32Frontend::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      initialize(window);
      dlg_->OnCreate();
      return TRUE;
    case WM_TIMER:
      // What the threads wrote comes first: the window's own ticks act on a run that they have seen
      // end, and must find its last writes in place (a later one would undo their view).
      take_pending();
      if (wparam != display_tick && dlg_) dlg_->OnTimer(static_cast<int>(wparam));
      return TRUE;
    case WM_COMMAND:
      return on_command(window, wparam);
    case WM_CLOSE:  // the close box, or Alt+F4
      ::EndDialog(window, IDCANCEL);
      return TRUE;
    case WM_NOTIFY:
      return on_notify(lparam);
    case WM_DESTROY:
      // The tooltip is owned by the window and goes with it; timers too.
      tooltip_ = nullptr;
      window_ = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR Win32Frontend::on_command(HWND window, WPARAM wparam) {
  const int id = LOWORD(wparam);
  // Enter and Escape end the window, as in every dialog.
  if (id == IDOK || id == IDCANCEL) {
    ::EndDialog(window, id);
    return TRUE;
  }
  // Check boxes toggle themselves before they report the click, as the option rules expect.
  if (HIWORD(wparam) != BN_CLICKED || !dlg_) return FALSE;
  dlg_->OnCommand(id);
  return TRUE;
}

INT_PTR Win32Frontend::on_notify(LPARAM lparam) {
  const auto* header = reinterpret_cast<const NMHDR*>(lparam);
  if (header->code == TTN_GETDISPINFOA) {
    auto* request = reinterpret_cast<NMTTDISPINFOA*>(lparam);
    request->lpszText = const_cast<char*>(tooltip_text(request->hdr, request->uFlags).c_str());
    return TRUE;
  }
  if (header->code == TTN_GETDISPINFOW) {
    // A tooltip answers in the form its parent asks for; this one is asked in ANSI, but the
    // common controls may still ask in UTF-16.
    auto* request = reinterpret_cast<NMTTDISPINFOW*>(lparam);
    const std::string& text = tooltip_text(request->hdr, request->uFlags);
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    tooltip_wide_.assign(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), tooltip_wide_.data(), n);
    request->lpszText = tooltip_wide_.data();
    return TRUE;
  }
  return FALSE;
}

void Win32Frontend::initialize(HWND window) {
  window_ = window;
  for (SharedLine& line : lines_) {
    line.wanted = shown(item(line.id));
    line.has_text = ::GetWindowTextLengthA(item(line.id)) > 0;
  }
  show_shared_lines();
  center_on_work_area(window);
  ::SetTimer(window, display_tick, display_tick_ms, nullptr);
}

// ---- display channels: any thread ----

template <typename Change>
void Win32Frontend::keep(int id, Change change) {
  std::lock_guard lock(pending_lock_);
  PendingWrite& write = pending_[id];
  change(write);
  write.order = ++writes_;
}

void Win32Frontend::drop_pending(int id, bool text, bool position, bool show) {
  std::lock_guard lock(pending_lock_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (text) it->second.text.reset();
  if (position) it->second.position.reset();
  if (show) it->second.show = false;
}

void Win32Frontend::take_pending() {
  std::vector<std::pair<int, PendingWrite>> writes;
  {
    std::lock_guard lock(pending_lock_);
    writes.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  // The order matters where two controls share a place: the status line and the detail line.
  std::sort(writes.begin(), writes.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  for (const auto& [id, write] : writes) {
    if (write.show) show(id, true);
    if (write.text) set_text_here(id, *write.text);
    if (write.position) {
      // Only the last of a thread's set_bar pair is kept; the bar still jumps to it rather than
      // crawl there in the themed bar's animation.
      set_bar_here(id, *write.position + 1);
      set_bar_here(id, *write.position);
    }
  }
}

void Win32Frontend::set_control_text(int id, std::string_view text) {
  if (!on_window_thread()) return keep(id, [&](PendingWrite& w) { w.text = std::string(text); });
  drop_pending(id, true, false, false);
  set_text_here(id, text);
}

void Win32Frontend::set_bar_position(int id, int position) {
  if (!on_window_thread()) return keep(id, [&](PendingWrite& w) { w.position = position; });
  drop_pending(id, false, true, false);
  set_bar_here(id, position);
}

void Win32Frontend::show_control(int id) {
  if (!on_window_thread()) return keep(id, [](PendingWrite& w) { w.show = true; });
  show(id, true);
}

void Win32Frontend::message_box(std::string_view text, std::string_view caption, unsigned style) {
  // On the window's thread the box belongs to the window and keeps it from taking clicks; a box of
  // another thread has no owner and holds up only that thread.
  if (on_window_thread()) {
    ::MessageBoxA(window_.load(), std::string(text).c_str(), std::string(caption).c_str(),
                  static_cast<UINT>(style));
    return;
  }
  const DWORD thread = ::GetCurrentThreadId();
  {
    std::lock_guard lock(boxes_lock_);
    if (!taking_boxes_) return;  // the window is gone: nobody would answer
    box_threads_.push_back(thread);
  }
  ::MessageBoxA(nullptr, std::string(text).c_str(), std::string(caption).c_str(), static_cast<UINT>(style));
  {
    std::lock_guard lock(boxes_lock_);
    box_threads_.erase(std::find(box_threads_.begin(), box_threads_.end(), thread));
  }
  box_closed_.notify_all();
}

void Win32Frontend::message_box_beside_window(std::string_view text, std::string_view caption,
                                              unsigned style) {
  remove_box_hook();
  const HWND window = window_;
  if (window && ::GetWindowRect(window, &box_anchor))
    box_hook = ::SetWindowsHookExA(WH_CBT, box_hook_procedure, nullptr, ::GetCurrentThreadId());
  message_box(text, caption, style);
  // Still there when the box never got activated.
  remove_box_hook();
}

void Win32Frontend::set_text_here(int id, std::string_view text) {
  if (!window_) return;
  if (id == control::transfer_line) {
    // The dialog template has no place for it: the title bar says it while files download.
    const std::string title =
        text.empty() ? std::string(launcher_title) : std::string(launcher_title) + " - " + std::string(text);
    ::SetWindowTextA(window_, title.c_str());
    return;
  }
  ::SetDlgItemTextA(window_, id, std::string(text).c_str());
  if (SharedLine* line = shared_line(id)) {
    line->has_text = !text.empty();
    if (line->has_text) covering_line_ = id;
    show_shared_lines();
  }
}

void Win32Frontend::set_bar_here(int id, int position) {
  ::SendDlgItemMessageA(window_, id, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

// ---- controls: the window's thread ----

Win32Frontend::SharedLine* Win32Frontend::shared_line(int id) {
  for (SharedLine& line : lines_)
    if (line.id == id) return &line;
  return nullptr;
}

void Win32Frontend::show_shared_lines() {
  for (const SharedLine& line : lines_) {
    const SharedLine& other = lines_[&line == &lines_[0] ? 1 : 0];
    const bool on_top = covering_line_ == line.id || !other.has_text;
    const bool visible = line.wanted && line.has_text && on_top;
    const HWND w = item(line.id);
    if (w && shown(w) != visible) ::ShowWindow(w, visible ? SW_SHOW : SW_HIDE);
  }
}

void Win32Frontend::show(int id, bool visible) {
  // A view the window sets now outranks a control a thread wanted shown before.
  drop_pending(id, false, false, true);
  if (SharedLine* line = shared_line(id)) {
    line->wanted = visible;
    return show_shared_lines();
  }
  if (const HWND w = item(id)) ::ShowWindow(w, visible ? SW_SHOW : SW_HIDE);
}

void Win32Frontend::enable(int id, bool enabled) {
  if (const HWND w = item(id)) ::EnableWindow(w, enabled ? TRUE : FALSE);
}

void Win32Frontend::set_check(int id, bool checked) {
  if (window_) ::CheckDlgButton(window_, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool Win32Frontend::is_checked(int id) { return window_ && ::IsDlgButtonChecked(window_, id) == BST_CHECKED; }

void Win32Frontend::set_bar_range(int id, int low, int high) {
  ::SendDlgItemMessageA(window_, id, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
}

void Win32Frontend::start_timer(int id, unsigned milliseconds) {
  if (window_) ::SetTimer(window_, static_cast<UINT_PTR>(id), milliseconds, nullptr);
}

void Win32Frontend::stop_timer(int id) {
  if (window_) ::KillTimer(window_, static_cast<UINT_PTR>(id));
}

void Win32Frontend::enable_tooltips() {
  const HWND window = window_;
  if (!window || tooltip_) return;
  tooltip_ = ::CreateWindowExA(
      WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  if (tooltip_) add_tooltip_tools();
}

void Win32Frontend::add_tooltip_tools() {
  const HWND window = window_;
  // Each control is a tool of its own, whose mouse moves the tooltip watches itself.
  for (HWND child = ::GetWindow(window, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = window;
    tool.uId = reinterpret_cast<UINT_PTR>(child);
    tool.lpszText = LPSTR_TEXTCALLBACKA;
    ::SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  }
  // A disabled control gets no mouse moves: they go to the window, under which each control is also a
  // tool by its rectangle ("Double size" is disabled exactly when its tip explains it best). The
  // tooltip takes the first tool that holds the pointer, so the topmost control comes first: where
  // controls overlap, the later one of the template is drawn over the earlier one (the check boxes
  // over their group box).
  for (auto c = std::rbegin(dialog_template); c != std::rend(dialog_template); ++c) {
    const int id = c->id;
    const HWND child = item(id);
    RECT area;
    if (!child || !::GetWindowRect(child, &area)) continue;
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&area), 2);
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = window;
    tool.uId = static_cast<UINT_PTR>(id);
    tool.rect = area;
    tool.lpszText = LPSTR_TEXTCALLBACKA;
    ::SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

const std::string& Win32Frontend::tooltip_text(const NMHDR& request, UINT tool_flags) {
  int id = 0;
  if (tool_flags & TTF_IDISHWND) {
    id = ::GetDlgCtrlID(reinterpret_cast<HWND>(request.idFrom));
  } else if (shown(item(static_cast<int>(request.idFrom)))) {
    // A hidden control's rectangle is empty window to the player.
    id = static_cast<int>(request.idFrom);
  }
  ::SendMessageA(request.hwndFrom, TTM_SETMAXTIPWIDTH, 0, tooltip_max_width);
  tooltip_text_ = dlg_ ? dlg_->OnToolTipText(id) : std::string();
  return tooltip_text_;
}

void Win32Frontend::redraw() {
  if (window_) ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void Win32Frontend::bring_to_front() {
  if (window_) ::SetForegroundWindow(window_);
}

void Win32Frontend::close() {
  if (window_) ::EndDialog(window_, IDOK);
}

ScreenSize Win32Frontend::primary_screen_size() {
  return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace

std::unique_ptr<Frontend> make_win32_frontend() {
  INITCOMMONCONTROLSEX classes{};
  classes.dwSize = sizeof classes;
  classes.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&classes);
  return std::make_unique<Win32Frontend>();
}
