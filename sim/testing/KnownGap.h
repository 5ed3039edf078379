#pragma once
// A known gap between the simulator and Windows, marked where a conformance test meets it, in the
// manner of Wine's todo_wine: the expectations inside
//
//   KNOWN_GAP("bulk IN is polled only at microframe boundaries") {
//     EXPECT_EQ(...);
//   }
//
// state what Windows does. While they fail, the test passes and the output says
// "[ KNOWN GAP ]" with the gap and how many expectations it broke; once they all hold, the test
// fails so that the marker is taken away. A fatal failure inside ends the test as usual.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sim::testing {

class KnownGap {
 public:
  KnownGap(const char* what, const char* file, int line);
  ~KnownGap();
  KnownGap(const KnownGap&) = delete;
  KnownGap& operator=(const KnownGap&) = delete;

  // True once: the block runs one time.
  bool Once() { return !ran_ && (ran_ = true); }

 private:
  std::string what_;
  const char* file_;
  int line_;
  bool ran_ = false;
  ::testing::TestPartResultArray failures_;
  std::optional<::testing::ScopedFakeTestPartResultReporter> capture_;
};

}  // namespace sim::testing

#define ORLANX_KNOWN_GAP_NAME2(line) knownGap##line
#define ORLANX_KNOWN_GAP_NAME(line) ORLANX_KNOWN_GAP_NAME2(line)
#define KNOWN_GAP(what)                                                                                \
  for (::sim::testing::KnownGap ORLANX_KNOWN_GAP_NAME(__LINE__)((what), __FILE__, __LINE__);            \
       ORLANX_KNOWN_GAP_NAME(__LINE__).Once();)
