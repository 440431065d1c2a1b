#pragma once
#include <string_view>

class QDialog;
class QWidget;

namespace corvala {

inline constexpr std::string_view APP_VERSION = CORVALA_VERSION;

inline constexpr std::string_view MAKER_CREDIT = "Entwickelt von Corvala Software";
inline constexpr std::string_view MAKER_URL = "https://corvala.app";
inline constexpr std::string_view MAKER_COPYRIGHT = "© 2026 Corvala Software";

// Opens a new About window, modal to parent, and returns at once; the window deletes itself when closed.
QDialog* open_about_window(QWidget* parent);

}  // namespace corvala
