#pragma once
// A fixture for tests of code that reads the local time zone.

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zor_test {

/// Test fixture for code that reads the local time zone: tests pick one with use_zone, and the
/// process's own TZ comes back afterwards.
class LocalZone : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    static void use_zone(const char* zone);

  private:
    std::optional<std::string> saved_;
};

}  // namespace zor_test
