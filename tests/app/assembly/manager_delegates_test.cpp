// The VPN service's delegate on the manager: the privacy page it presents hands the page the
// block its Accept button calls, and only an acceptance continues the connect.
#include "app/manager/manager_fixture.h"
#include "assembly/app/manager_delegates.h"
#include "ui/pages/base_view_controller.h"
#include "ui/pages/input_keys.h"

namespace kova::app::test {
namespace {

class ManagerDelegatesTest : public ManagerTest {
protected:
  void SetUp() override {
    ManagerTest::SetUp();
    storeDefaultProfile(true);
    runStartup();
  }
};

TEST_F(ManagerDelegatesTest, PrivacyPageAcceptContinuesTheConnect) {
  ManagerVPNDelegate delegate(*manager);
  int accepted = 0;
  journal.lines.clear();
  delegate.presentPrivacyPage([&] { ++accepted; });
  ASSERT_EQ(journal.lines.filter(QStringLiteral("present PrivacyPolicyViewController")).size(), 1)
      << journal.lines.join('\n').toStdString();
  const auto block = navigator->lastInput.value(QString::fromLatin1(ui::kAcceptBlockKey)).value<ui::AcceptBlock>();
  ASSERT_TRUE(block) << "the page gets no block to call on Accept";
  block(false); // closed without accepting
  EXPECT_EQ(accepted, 0);
  block(true);
  EXPECT_EQ(accepted, 1);
}

} // namespace
} // namespace kova::app::test
