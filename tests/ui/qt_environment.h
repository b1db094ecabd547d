// One QApplication for a GoogleTest binary, made before the first test runs (the offscreen
// platform unless QT_QPA_PLATFORM says otherwise).
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace kova::ui::test {

class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

private:
  int argc_ = 1;
  char name_[16] = "kova_ui_test";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment *const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace kova::ui::test
