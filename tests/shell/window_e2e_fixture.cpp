/*
 * Defines the suite's shared pointers, null until SetUpTestSuite fills them; TearDownTestSuite
 * deletes what they own.
 */
#include "shell/window_e2e_fixture.h"

namespace orvel::testing {

fs::path* WindowE2E::root_ = nullptr;
fs::path* WindowE2E::log_ = nullptr;
VirtualDisplay* WindowE2E::display_ = nullptr;
TrayHost* WindowE2E::tray_ = nullptr;
WebDriver* WindowE2E::wd_ = nullptr;
Json* WindowE2E::initial_size_ = nullptr;
}  // namespace orvel::testing
