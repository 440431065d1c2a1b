// The message of a notification-area icon: Windows 10 and 11 show it as a notification, older
// versions as a balloon. Through the shell itself: Corvala's Qt is built without its tray icon.
#include "app/desktop_notification.h"

#include <windows.h>
#include <shellapi.h>

#include <QEventLoop>
#include <QTimer>

namespace corvala {
namespace {

// Windows takes the message away with its icon: the icon stays while the message is shown.
constexpr int kShownMs = 6000;

// Into a fixed field of the shell's record, cut with "…" when longer.
template <size_t N>
void copy_cut(wchar_t (&field)[N], const QString& text) {
  std::wstring wide = text.toStdWString();
  if (wide.size() >= N) wide = wide.substr(0, N - 2) + L'…';
  wide.copy(field, N - 1);
  field[wide.size()] = L'\0';
}

// The program's icon from its resources; the system's information icon where there is none (tests).
HICON small_icon() {
  const int side = GetSystemMetrics(SM_CXSMICON);
  auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"CORVALA_ICON", IMAGE_ICON, side, side, 0));
  return icon ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32516));  // IDI_INFORMATION
}

}  // namespace

bool show_desktop_notification(const QString& title, const QString& text) {
  // A message-only window owns the icon; nothing of it is ever seen.
  HWND owner = CreateWindowExW(0, L"STATIC", L"Corvala", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (!owner) return false;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = owner;
  icon.uID = 1;
  icon.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
  icon.hIcon = small_icon();
  copy_cut(icon.szTip, QStringLiteral("Corvala"));
  // The shell shows these as plain text.
  copy_cut(icon.szInfoTitle, title);
  copy_cut(icon.szInfo, text);
  icon.dwInfoFlags = NIIF_INFO;
  const bool shown = Shell_NotifyIconW(NIM_ADD, &icon);
  if (shown) {
    QEventLoop showing;
    QTimer::singleShot(kShownMs, &showing, &QEventLoop::quit);
    showing.exec(QEventLoop::ExcludeUserInputEvents);
    Shell_NotifyIconW(NIM_DELETE, &icon);
  }
  DestroyWindow(owner);
  return shown;
}

}  // namespace corvala
