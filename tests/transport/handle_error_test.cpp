// How the packet path publishes the end of a connection: the code the application reads from the
// status mailbox. A failure is never published as 0, whether the table maps it or not.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/status_mailbox.h"
#include "platform/temp_home.h"
#include "tunnel/datapath/datapath.h"
#include "ike/core/ike_constants.h"
#include "tunnel/errors/vpn_errors.h"

namespace {

std::optional<std::string> published(int32_t status) {
  auto box = kova::platform::StatusMailbox::open();
  if (!box) return std::nullopt;
  box->clear();
  handle_vpn_error(status);
  return box->take();
}

TEST(HandleVpnError, PublishesTheMappedCodeOrAGenericFailure) {
  kova::test::TempHome home;
  struct Case {
    int32_t status;
    int32_t code;
  } cases[] = {
      {-8949, kErrIKETimeout},  // mapped
      {-8962, kErrIKE},         // an IKE reason the table leaves unmapped
      {-42, kErrNegotiationError},
      {0, 0},                   // a deliberate end
  };
  for (const auto &c : cases) {
    EXPECT_EQ(published(c.status), std::to_string(c.code)) << c.status;
  }
}

TEST(HandleVpnError, PendingStatusPublishesNothing) {
  kova::test::TempHome home;
  EXPECT_EQ(published(STATUS_IKE_PENDING), std::nullopt);
}

} // namespace
