#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  return RUN_ALL_TESTS();
}
