#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

int main(int argc, char** argv) {
  // Listing the tests at build or discovery time must not need a display either.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // App sets the program-wide button font this way; the dialogs size their buttons from it.
  QApplication::setFont(QFont(QStringLiteral("Helvetica"), 10), "QPushButton");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
