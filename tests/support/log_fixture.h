// A test of what reaches the provider's log file: a fresh logger writing every level, as the
// provider component, into a temporary home; reset again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/core/app_group.h"
#include "platform/temp_home.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

namespace kova::test {

// A fresh logger writing every level, as the provider component (into the home made before).
inline void startProviderLog() {
  Logger::resetForTesting();
  set_log_level(8);
  set_log_status(1);
  set_log_component(0);
}

// The provider's log folder in `home`.
inline std::filesystem::path providerLogDir(const TempHome &home) {
  return home.dataHome() / kova::platform::kAppGroupIdentifier / "Logs" / "Tarvena";
}

// The logger's current file as written so far (empty before its first line).
inline std::string providerLog() {
  const std::optional<std::string> path = Logger::log0();
  if (!path)
    return {};
  std::ifstream in(*path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class ProviderLogTest : public ::testing::Test {
protected:
  void SetUp() override { startProviderLog(); }
  void TearDown() override { Logger::resetForTesting(); }

  std::filesystem::path logDir() const { return providerLogDir(home_); }
  // The provider's current log file.
  std::string provider0() const { return TempHome::readFile(logDir() / "KovaPacketTunnel_0.log"); }

  TempHome home_;
};

} // namespace kova::test
