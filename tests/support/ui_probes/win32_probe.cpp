/*
 * Answers a test's questions about the launcher dialog by finding its window afresh on each call
 * among this process's top-level windows, then reading it through Win32 calls and messages. No
 * window handle is kept between calls, so a window that is not there gives a default answer or no
 * action. Questions are sent and wait for the window's thread; clicks and keys are posted and
 * return at once, except in click_and_wait. The dialog template and the string table are read from
 * the executable's own resources and need no window. The only state kept here is the hook that
 * hold_window_thread installs.
 */
#include "support/ui_probes/win32_probe.h"

#include <windows.h>
// windows.h first: the common controls header relies on its types.
#include <commctrl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/window_resources.h"

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char gives for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string class_of(HWND w) {
  // Zeroed first, so a failed call yields an empty name, which matches none of the classes
  // compared against.
  char name[64] = {};
  ::GetClassNameA(w, name, sizeof name);
  return lower(name);
}

std::string text_of(HWND w) {
  // One more than the length, since GetWindowText also writes a terminating null; the resize then
  // drops it. For "Play" the buffer is 5 long and the call returns 4.
  std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(w)) + 1, '\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextA(w, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring wide_text_of(HWND w) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(w)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
  return text;
}

ScreenRect to_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

bool of_this_process(HWND w) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  return pid == ::GetCurrentProcessId();
}

std::vector<HWND> top_level_windows() {
  std::vector<HWND> found;
  ::EnumWindows(
      [](HWND w, LPARAM list) {
        if (of_this_process(w)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
        // TRUE keeps the enumeration going; FALSE would end it at this window.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Dialogs of this process: the launcher window is the one with the overall bar; message boxes are the
// others.
bool is_dialog(HWND w) { return class_of(w) == "#32770"; }
// Message boxes share the dialog class, so only the overall bar tells the launcher from them.
bool is_launcher(HWND w) { return is_dialog(w) && ::GetDlgItem(w, IDC_OVERALL_BAR) != nullptr; }

HWND launcher_window() {
  for (HWND w : top_level_windows())
    if (is_launcher(w)) return w;
  return nullptr;
}

HWND message_box_window() {
  for (HWND w : top_level_windows())
    if (is_dialog(w) && !is_launcher(w) && ::IsWindowVisible(w)) return w;
  return nullptr;
}

// A tooltip is a top-level window, not a child of the dialog, so it is recognised by its owner. It
// is returned even while hidden; shown_tooltip checks visibility itself.
HWND tooltip_window() {
  const HWND launcher = launcher_window();
  if (!launcher) return nullptr;
  for (HWND w : top_level_windows())
    if (class_of(w) == "tooltips_class32" && ::GetWindow(w, GW_OWNER) == launcher) return w;
  return nullptr;
}

std::vector<HWND> children_of(HWND parent) {
  std::vector<HWND> found;
  for (HWND child = ::GetWindow(parent, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
    found.push_back(child);
  return found;
}

std::string narrow(const std::wstring& wide) {
  // The first call only measures, the second fills the buffer. The length is passed explicitly, so
  // no terminator is counted, and empty text gives 0 and an empty result.
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Reads the extended dialog template format: a header, then one DWORD-aligned entry per control.
class TemplateReader {
 public:
  // Reads stay within start to start + size. A read that does not fit returns zero and clears ok_,
  // which is never set again, so a caller may read several fields and check ok() once afterwards.
  TemplateReader(const BYTE* start, DWORD size) : start_(start), at_(start), end_(start + size) {}
  bool ok() const { return ok_; }
  WORD word() { return take<WORD>(); }
  DWORD dword() { return take<DWORD>(); }
  short number() { return static_cast<short>(take<WORD>()); }
  BYTE byte() { return take<BYTE>(); }
  // A text, or a number in its place (0xFFFF, then the number): returns the text, or sets ordinal.
  std::wstring text_or_number(int* ordinal) {
    if (ordinal) *ordinal = -1;
    // A first word of 0 is an empty text. The loop also ends when the data runs out, so a missing
    // terminator cannot make it run on.
    const WORD first = word();
    if (first == 0xFFFF) {
      const WORD n = word();
      if (ordinal) *ordinal = n;
      return {};
    }
    std::wstring text;
    for (WORD c = first; ok_ && c != 0; c = word()) text += static_cast<wchar_t>(c);
    return text;
  }
  void skip(std::size_t bytes) {
    // Compares with the bytes left before moving, so that at_ never points past end_.
    if (static_cast<std::size_t>(end_ - at_) < bytes) ok_ = false;
    at_ += ok_ ? bytes : 0;
  }
  // Alignment counts from the start of the template, not from the address in memory. At offset 26
  // it skips 2 bytes; at 28 the outer % 4 turns 4 into 0.
  void align_to_dword() { skip(static_cast<std::size_t>((4 - (at_ - start_) % 4) % 4)); }

 private:
  template <typename T>
  T take() {
    T value{};
    if (static_cast<std::size_t>(end_ - at_) < sizeof(T)) {
      ok_ = false;
      return value;
    }
    // Copied rather than read through a cast pointer, because a DWORD field need not lie at an
    // address aligned for it.
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  const BYTE* start_;
  const BYTE* at_;
  const BYTE* end_;
  bool ok_ = true;
};

std::string system_class_name(int ordinal) {
  switch (ordinal) {
    case 0x80:
      return "button";
    case 0x81:
      return "edit";
    case 0x82:
      return "static";
    case 0x83:
      return "listbox";
    case 0x84:
      return "scrollbar";
    case 0x85:
      return "combobox";
    default:
      // A number outside the six system classes stays recognisable: 0x90 gives "#144".
      return "#" + std::to_string(ordinal);
  }
}

std::string icon_kind(HICON icon) {
  if (!icon) return "";
  const struct {
    LPCSTR id;
    const char* name;
  } kinds[] = {{IDI_HAND, "error"},
               {IDI_EXCLAMATION, "warning"},
               {IDI_ASTERISK, "information"},
               {IDI_QUESTION, "question"}};
  // System icons are shared, so loading one again gives the same handle and comparing handles is
  // enough.
  for (const auto& k : kinds)
    if (::LoadIconA(nullptr, k.id) == icon) return k.name;
  return "other";
}

// A request to hold the window's thread: a message it takes from its queue like any other, seen
// there by a hook of this program.
constexpr LPARAM hold_request = 0x52564D48;
// The hook and the thread it watches change together; hold_thread is 0 while no hook is installed.
HHOOK hold_hook = nullptr;
DWORD hold_thread = 0;

// Runs on the window's thread as it takes a message, so the Sleep here blocks that thread.
// PM_REMOVE matters: a message only peeked at would pass through again and be slept on twice.
// WM_NULL does nothing in the window that receives it afterwards.
LRESULT CALLBACK on_message_taken(int code, WPARAM remove, LPARAM data) {
  const auto* message = reinterpret_cast<const MSG*>(data);
  if (code == HC_ACTION && remove == PM_REMOVE && message->message == WM_NULL &&
      message->lParam == hold_request)
    ::Sleep(static_cast<DWORD>(message->wParam));
  return ::CallNextHookEx(nullptr, code, remove, data);
}

}  // namespace

bool Win32Probe::window_exists() const { return launcher_window() != nullptr; }

Win32Probe::Window Win32Probe::window() const {
  Window out;
  const HWND w = launcher_window();
  if (!w) return out;
  out.exists = true;
  out.visible = ::IsWindowVisible(w) != FALSE;
  out.title = text_of(w);
  out.style = static_cast<unsigned>(::GetWindowLongA(w, GWL_STYLE));
  RECT r;
  if (::GetWindowRect(w, &r)) out.frame = to_rect(r);
  // The client rectangle starts at 0,0; mapping both corners turns it into screen coordinates.
  if (::GetClientRect(w, &r)) {
    ::MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&r), 2);
    out.client = to_rect(r);
  }
  LOGFONTA font{};
  // A null handle means the dialog uses the system font; font and font_points then keep their
  // defaults.
  const auto handle = reinterpret_cast<HFONT>(::SendMessageA(w, WM_GETFONT, 0, 0));
  if (handle && ::GetObjectA(handle, sizeof font, &font) == sizeof font) {
    out.font = font.lfFaceName;
    const HDC screen = ::GetDC(nullptr);
    // A negative lfHeight is the character height in pixels. At 96 dots per inch, -11 gives 11 *
    // 72 / 96 = 8.25, which MulDiv rounds to 8.
    out.font_points =
        ::MulDiv(font.lfHeight < 0 ? -font.lfHeight : font.lfHeight, 72, ::GetDeviceCaps(screen, LOGPIXELSY));
    ::ReleaseDC(nullptr, screen);
  }
  return out;
}

Win32Probe::Control Win32Probe::control(int id) const {
  Control out;
  const HWND window = launcher_window();
  const HWND c = window ? ::GetDlgItem(window, id) : nullptr;
  if (!c) return out;
  out.exists = true;
  out.class_name = class_of(c);
  out.text = text_of(c);
  out.wide_text = wide_text_of(c);
  out.style = static_cast<unsigned>(::GetWindowLongA(c, GWL_STYLE));
  out.ex_style = static_cast<unsigned>(::GetWindowLongA(c, GWL_EXSTYLE));
  // Reads the control's own style bit. IsWindowVisible would also be false whenever the launcher
  // itself is hidden.
  out.visible = (out.style & WS_VISIBLE) != 0;
  out.enabled = (out.style & WS_DISABLED) == 0;
  out.checked = ::SendMessageA(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
  // The PBM messages use numbers that each window class defines for itself, so they go to a
  // progress bar only.
  if (out.class_name == "msctls_progress32") {
    out.bar_position = static_cast<int>(::SendMessageA(c, PBM_GETPOS, 0, 0));
    PBRANGE range{};
    ::SendMessageA(c, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range));
    out.bar_low = range.iLow;
    out.bar_high = range.iHigh;
  }
  RECT r;
  // The rectangle comes in screen coordinates and is mapped into the launcher's client area.
  if (::GetWindowRect(c, &r)) {
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    out.place = to_rect(r);
  }
  return out;
}

std::string Win32Probe::text(int id) const {
  const HWND window = launcher_window();
  char text[1024] = {};
  // Fetches the text in one request, where text_of asks for the length first and the text could
  // change in between. Text beyond 1023 characters is cut.
  if (window) ::GetDlgItemTextA(window, id, text, sizeof text);
  return text;
}

int Win32Probe::bar_position(int id) const {
  const HWND window = launcher_window();
  return window ? static_cast<int>(::SendDlgItemMessageA(window, id, PBM_GETPOS, 0, 0)) : 0;
}

ScreenRect Win32Probe::from_dialog_units(int x, int y, int width, int height) const {
  // Position and size are converted separately because each conversion rounds. With 6 pixels to 4
  // horizontal units, x = 1 and width = 1 each become 2, so the right edge is 4, while converting
  // 2 units at once gives 3. Without a launcher the units come back unconverted.
  RECT origin{x, y, x, y}, size{0, 0, width, height};
  if (const HWND w = launcher_window()) {
    ::MapDialogRect(w, &origin);
    ::MapDialogRect(w, &size);
  }
  return {origin.left, origin.top, origin.left + size.right, origin.top + size.bottom};
}

std::optional<Win32Probe::Box> Win32Probe::open_box() const {
  const HWND w = message_box_window();
  if (!w) return std::nullopt;
  Box out;
  out.title = text_of(w);
  // The null check keeps a box without an owner from matching a launcher that is not there.
  out.owned_by_window = ::GetWindow(w, GW_OWNER) != nullptr && ::GetWindow(w, GW_OWNER) == launcher_window();
  RECT r;
  if (::GetWindowRect(w, &r)) out.frame = to_rect(r);
  // The box's text is its longest static text; its icon, the icon of its icon static.
  for (HWND c : children_of(w)) {
    if (class_of(c) != "static") continue;
    const auto style = static_cast<unsigned>(::GetWindowLongA(c, GWL_STYLE));
    // The static type is a number in the low bits, not a set of flags, so it must be masked and
    // compared whole.
    if ((style & SS_TYPEMASK) == SS_ICON) {
      if (style & WS_VISIBLE)
        out.icon = icon_kind(reinterpret_cast<HICON>(::SendMessageA(c, STM_GETICON, 0, 0)));
    } else {
      std::string t = text_of(c);
      if (t.size() > out.text.size()) out.text = std::move(t);
    }
  }
  return out;
}

void Win32Probe::answer_box() const {
  const HWND w = message_box_window();
  if (!w) return;
  // Without a button of id IDOK, the box is sent the command such a button would cause.
  if (const HWND ok = ::GetDlgItem(w, IDOK))
    ::PostMessageA(ok, BM_CLICK, 0, 0);
  else
    ::PostMessageA(w, WM_COMMAND, IDOK, 0);
}

void Win32Probe::click(int id) const {
  if (const HWND w = launcher_window()) ::PostMessageA(::GetDlgItem(w, id), BM_CLICK, 0, 0);
}

void Win32Probe::click_and_wait(int id) const {
  // Sent, not posted: a click that opens a modal box would keep the caller waiting until somebody
  // answers it.
  if (const HWND w = launcher_window()) ::SendMessageA(::GetDlgItem(w, id), BM_CLICK, 0, 0);
}

void Win32Probe::close_window() const {
  if (const HWND w = launcher_window()) ::PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void Win32Probe::press_escape() const {
  // Posted because a dialog's message loop picks keys out of the queue; a sent key would go past
  // it.
  if (const HWND w = launcher_window()) ::PostMessageA(w, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
}

Win32Probe::TooltipAnswer Win32Probe::tooltip_request(int id, bool by_window) const {
  TooltipAnswer out;
  const HWND window = launcher_window();
  const HWND tooltip = tooltip_window();
  // The width limit is cleared next, before the question, so that max_width at the end shows what
  // the window set while answering, or -1 if it set nothing.
  if (!window || !tooltip) return out;
  ::SendMessageA(tooltip, TTM_SETMAXTIPWIDTH, 0, -1);
  NMTTDISPINFOA request{};
  request.hdr.hwndFrom = tooltip;
  // The tool is named by its window handle or by its id, and TTF_IDISHWND must agree with which
  // one is given.
  request.hdr.idFrom =
      by_window ? reinterpret_cast<UINT_PTR>(::GetDlgItem(window, id)) : static_cast<UINT_PTR>(id);
  request.hdr.code = TTN_GETDISPINFOA;
  request.uFlags = by_window ? TTF_IDISHWND : 0;
  ::SendMessageA(window, WM_NOTIFY, request.hdr.idFrom, reinterpret_cast<LPARAM>(&request));
  // The answer may come through lpszText or, if that stays null, in szText. LPSTR_TEXTCALLBACKA is
  // a marker, not a pointer to text, and must not be read.
  if (request.lpszText && request.lpszText != LPSTR_TEXTCALLBACKA) out.text = request.lpszText;
  if (!request.lpszText) out.text = request.szText;
  out.max_width = static_cast<int>(::SendMessageA(tooltip, TTM_GETMAXTIPWIDTH, 0, 0));
  return out;
}

int Win32Probe::tooltip_tools() const {
  const HWND tooltip = tooltip_window();
  return tooltip ? static_cast<int>(::SendMessageA(tooltip, TTM_GETTOOLCOUNT, 0, 0)) : 0;
}

std::optional<std::string> Win32Probe::shown_tooltip() const {
  const HWND tooltip = tooltip_window();
  // The tooltip control exists between showings too, so being visible is what counts.
  if (!tooltip || !::IsWindowVisible(tooltip)) return std::nullopt;
  return text_of(tooltip);
}

void Win32Probe::hover(int id) const {
  const HWND window = launcher_window();
  const HWND c = window ? ::GetDlgItem(window, id) : nullptr;
  RECT r;
  if (!c || !::GetWindowRect(c, &r)) return;
  // Absolute input is in 65536ths of the primary screen.
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  const auto move_to = [&](int x, int y) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    // The added 1 makes up for rounding down. On a 1920 wide screen, pixel 1 starts at 34.13;
    // MulDiv gives 34, which still lies in pixel 0, and 35 lies in pixel 1.
    input.mi.dx = ::MulDiv(x, 65536, w) + 1;
    input.mi.dy = ::MulDiv(y, 65536, h) + 1;
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    ::SendInput(1, &input, sizeof input);
  };
  // Two moves a pixel apart: the tooltip starts its delay on a move within the tool.
  move_to((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  move_to((r.left + r.right) / 2 + 1, (r.top + r.bottom) / 2);
}

Win32Probe::DialogTemplate Win32Probe::dialog_template() const {
  DialogTemplate out;
  const HMODULE module = ::GetModuleHandleA(nullptr);
  // Resource type 5 is RT_DIALOG.
  const HRSRC resource = ::FindResourceA(module, MAKEINTRESOURCEA(IDD_LAUNCHER), MAKEINTRESOURCEA(5));
  const HGLOBAL loaded = resource ? ::LoadResource(module, resource) : nullptr;
  const auto* start = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  if (!start) return out;
  TemplateReader in(start, ::SizeofResource(module, resource));
  // The two reads run left to right and consume both words. Another format returns with found
  // still false.
  if (in.word() != 1 || in.word() != 0xFFFF) return out;  // version 1 of the extended form only
  in.dword();                                             // help id
  in.dword();                                             // extended style
  out.style = in.dword();
  const WORD count = in.word();
  // The dialog's own position is not reported, but it must be read to reach the size behind it.
  in.number();
  in.number();
  out.width = in.number();
  out.height = in.number();
  in.text_or_number(nullptr);  // menu
  in.text_or_number(nullptr);  // window class
  out.caption = narrow(in.text_or_number(nullptr));
  // These fields are present only with DS_SETFONT; reading them without it would shift everything
  // that follows.
  if (out.style & DS_SETFONT) {
    out.font_points = in.word();
    in.word();  // weight
    in.byte();  // italic
    in.byte();  // character set
    out.font = narrow(in.text_or_number(nullptr));
  }
  for (WORD i = 0; i < count && in.ok(); ++i) {
    // The texts before each entry vary in length, so the padding has to be skipped here.
    in.align_to_dword();
    TemplateItem item;
    in.dword();  // help id
    item.ex_style = in.dword();
    item.style = in.dword();
    item.x = in.number();
    item.y = in.number();
    item.width = in.number();
    item.height = in.number();
    item.id = static_cast<int>(in.dword());
    int ordinal = -1;
    const std::wstring class_name = in.text_or_number(&ordinal);
    item.class_name = ordinal >= 0 ? system_class_name(ordinal) : lower(narrow(class_name));
    item.wide_text = in.text_or_number(nullptr);
    item.text = narrow(item.wide_text);
    // The word read first is the byte count of the data to skip; the next entry starts behind it.
    in.skip(in.word());  // creation data
    if (in.ok()) out.items.push_back(std::move(item));
  }
  // A template cut short keeps the fields read so far but is not reported as found.
  out.found = in.ok() && out.items.size() == count;
  return out;
}

void Win32Probe::hold_window_thread(int milliseconds) const {
  const HWND w = launcher_window();
  if (!w) return;
  const DWORD thread = ::GetWindowThreadProcessId(w, nullptr);
  // The hook belongs to one thread, so a launcher on another thread needs a new one and the old is
  // removed. If installing fails, hold_thread becomes 0 and the next call tries again.
  if (thread != hold_thread) {
    if (hold_hook) ::UnhookWindowsHookEx(hold_hook);
    hold_hook = ::SetWindowsHookExA(WH_GETMESSAGE, on_message_taken, ::GetModuleHandleA(nullptr), thread);
    hold_thread = hold_hook ? thread : 0;
  }
  ::PostMessageA(w, WM_NULL, static_cast<WPARAM>(milliseconds), hold_request);
}

ScreenRect Win32Probe::work_area() const {
  MONITORINFO monitor{};
  // GetMonitorInfo fails unless the size is filled in beforehand.
  monitor.cbSize = sizeof monitor;
  const HWND w = launcher_window();
  const HMONITOR m = w ? ::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST)
                       : ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (!::GetMonitorInfoA(m, &monitor)) return {};
  return to_rect(monitor.rcWork);
}

// The same code page that narrow() and the 8-bit text calls above convert to.
unsigned Win32Probe::code_page() const { return ::GetACP(); }

std::optional<std::string> Win32Probe::resource_string(unsigned id) const {
  char text[512];
  const int n = ::LoadStringA(::GetModuleHandleA(nullptr), id, text, sizeof text);
  // LoadString returns 0 for a missing id and for an empty string alike, so both give nothing.
  if (n <= 0) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(n));
}
