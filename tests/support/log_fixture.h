// A test of what reaches the provider's log file: a fresh logger writing every level, as the
// provider component, into a temporary home; reset again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core/app_group.h"
#include "platform/temp_home.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

namespace kova::test {

class ProviderLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    Logger::resetForTesting();
    set_log_level(8);
    set_log_status(1);
    set_log_component(0);
  }
  void TearDown() override { Logger::resetForTesting(); }

  std::filesystem::path logDir() const {
    return home_.dataHome() / kova::platform::kAppGroupIdentifier / "Logs" / "Tarvena";
  }
  // The provider's current log file.
  std::string provider0() const { return TempHome::readFile(logDir() / "KovaPacketTunnel_0.log"); }

  TempHome home_;
};

} // namespace kova::test
