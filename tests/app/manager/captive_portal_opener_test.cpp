// Opening a captive portal's address: only an absolute http or https address with a host reaches
// the desktop's URL handler.
#include <gtest/gtest.h>

#include <QList>
#include <QUrl>

#include "app/manager/captive_portal_opener.h"

using namespace kova::app;

namespace {

TEST(CaptivePortalOpener, OnlyHttpAndHttpsAddressesReachTheDesktop) {
  struct Case { const char *address; bool opened; } cases[] = {
      {"http://portal.example/login?next=1", true},
      {"https://192.0.2.1:8443/", true},
      {" HTTP://portal.example/ ", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://portal.example/", false},
      {"http://", false},
      {"/relative/path", false},
      {"", false},
      {"portal.example; rm -rf ~", false},
  };
  for (const auto &c : cases) {
    QList<QUrl> handed;
    const bool opened = openCaptivePortalAddress(QString::fromLatin1(c.address), [&](const QUrl &u) {
      handed << u;
      return true;
    });
    EXPECT_EQ(opened, c.opened) << c.address;
    EXPECT_EQ(handed.size(), c.opened ? 1 : 0) << c.address;
  }
  // A handler that fails is reported as such.
  EXPECT_FALSE(openCaptivePortalAddress("http://portal.example/", [](const QUrl &) { return false; }));
}

} // namespace
